// A stand-in for schtasks.exe in the Wine test prefix, where the real one returns 0 and keeps
// nothing. Each run records itself in the folder named by FW_FAKE_SCHTASKS_DIR:
//   call-<n>.args  its arguments, one per line, in UTF-8 (n counts the runs from 1);
//   call-<n>.xml   a copy of the file named after "/XML", when there is one;
// and then answers as the file answer-<verb> says (verb: the first argument without its "/", in
// lower case, such as answer-create): an exit code, or "hang" to run until it is killed. Without
// that file it exits with 0.
#include "base/win/prelude.h"
// The prelude first.
#include <shellapi.h>

#include <cstdlib>
#include <cwctype>
#include <string>

#include "base/win/scoped.h"
#include "base/win/wide.h"

namespace {

// Exit codes of its own failures, out of the range the tests script.
constexpr int noFolder = 90;
constexpr int cannotRecord = 91;
constexpr int cannotCopy = 92;

bool writeAll(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// The answer file's contents, without surrounding white space; empty when there is none.
std::string readAnswer(const std::wstring& path) {
  const base::win::Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  char buffer[64];
  DWORD n = 0;
  std::string text;
  if (ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) text.assign(buffer, n);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

int main() {
  int argc = 0;
  const base::win::LocalMemory<wchar_t**> arguments(CommandLineToArgvW(GetCommandLineW(), &argc));
  if (!arguments) return cannotRecord;
  wchar_t** argv = arguments.get();

  wchar_t folder[MAX_PATH * 4];
  const DWORD length = GetEnvironmentVariableW(L"FW_FAKE_SCHTASKS_DIR", folder, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return noFolder;
  const std::wstring dir(folder, length);

  // The first free call number; CREATE_NEW keeps two runs from taking the same one.
  std::wstring call;
  base::win::Handle record;
  for (int n = 1; n < 10000 && !record; ++n) {
    call = dir + L"\\call-" + std::to_wstring(n);
    record.reset(CreateFileW((call + L".args").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!record && GetLastError() != ERROR_FILE_EXISTS) return cannotRecord;
  }
  if (!record) return cannotRecord;

  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"/XML" &&
        !CopyFileW(argv[i + 1], (call + L".xml").c_str(), FALSE))
      return cannotCopy;
  }
  std::string lines;
  for (int i = 1; i < argc; ++i) lines += base::win::narrow(argv[i]) + "\n";
  const bool recorded = writeAll(record.get(), lines);
  record.reset();
  if (!recorded) return cannotRecord;

  std::wstring verb = argc > 1 ? argv[1] : L"";
  if (!verb.empty() && verb[0] == L'/') verb.erase(0, 1);
  for (wchar_t& c : verb) c = static_cast<wchar_t>(std::towlower(c));
  const std::string answer = readAnswer(dir + L"\\answer-" + verb);
  if (answer == "hang") {
    for (;;) Sleep(1000);
  }
  return answer.empty() ? 0 : std::atoi(answer.c_str());
}
