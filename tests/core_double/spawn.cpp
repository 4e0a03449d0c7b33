/*
 * Runs a program as a child process with its input fed from memory and its output sent to files,
 * once for Windows and once for POSIX systems. `start` spawns the child, writes the input and
 * hands back the owning object. `wait` stores the exit code in `exit_` when it first sees the end,
 * and both `wait` and `kill` test that field first, so an ended process is not waited for or
 * killed again. Destruction and move assignment kill a child that still runs before letting go of
 * it.
 */
#include "spawn.h"

#include <thread>
#include <utility>

#ifdef _WIN32
#include "base/win/error.h"
#include "base/win/wide.h"
#include "platform/windows/command_line.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace coretest {

namespace fs = std::filesystem;

// `u8string` yields `char8_t` units, which do not convert to `std::string` implicitly, so the
// bytes are copied one by one, unchanged.
std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The default member values describe an object without a child, so the `kill` and `release` inside
// the assignment do nothing here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
  *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must end before its handle or pid is overwritten, or nothing could
    // stop it any more.
    kill();
    release();
#ifdef _WIN32
    process_ = std::move(other.process_);
#else
    pid_ = std::exchange(other.pid_, -1);
#endif
    // Moving an optional leaves the source engaged, so `exchange` empties it; the source then
    // reports neither a child nor an exit code.
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill();
  release();
}

#ifdef _WIN32

namespace {

// CREATE_ALWAYS empties a file left by an earlier run. `inherit` makes the handle inheritable,
// which the child needs to use it as a standard stream.
base::win::Handle openOutput(const fs::path& file, SECURITY_ATTRIBUTES& inherit) {
  return base::win::Handle(::CreateFileW(file.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

base::Result<ChildProcess> ChildProcess::start(const fs::path& program,
                                               const std::vector<std::string>& args,
                                               std::string_view input, const fs::path& outFile,
                                               const fs::path& errFile) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Both ends are created inheritable, then the write end is taken out again: a copy of it in the
  // child would keep the pipe open and hide the end of input.
  base::win::Handle readEnd, writeEnd;
  if (!::CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0))
    return base::fail(base::win::lastError("CreatePipe"));
  ::SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, 0);
  base::win::Handle out = openOutput(outFile, inherit);
  base::win::Handle err = openOutput(errFile, inherit);
  std::wstring commandLine;
  platform::appendArgument(commandLine, program.wstring());
  for (const std::string& arg : args) platform::appendArgument(commandLine, base::win::widen(arg));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = readEnd.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION info{};
  BOOL started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  if (!started) return base::fail(base::win::lastError("CreateProcessW"));
  // The child holds its own copies of its ends now.
  readEnd.reset();
  out.reset();
  err.reset();
  const base::win::Handle thread(info.hThread);
  ChildProcess child;
  child.process_.reset(info.hProcess);
  // A failed write, such as after an early exit of the child, only ends the feeding; the caller
  // still gets the child and can read its exit code.
  while (!input.empty()) {
    DWORD written = 0;
    if (!::WriteFile(writeEnd.get(), input.data(), static_cast<DWORD>(input.size()), &written,
                     nullptr))
      break;
    input.remove_prefix(written);
  }
  return child;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
  if (exit_ || !process_) return exit_;
  if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  exit_ = static_cast<int>(code);
  return exit_;
}

void ChildProcess::kill() {
  if (exit_ || !process_) return;
  ::TerminateProcess(process_.get(), 137);
  wait(std::chrono::seconds(30));
}

void ChildProcess::release() noexcept {
  process_.reset();
}

fs::path executableDir() {
  std::wstring path(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return fs::path(path).parent_path();
}

#else

base::Result<ChildProcess> ChildProcess::start(const fs::path& program,
                                               const std::vector<std::string>& args,
                                               std::string_view input, const fs::path& outFile,
                                               const fs::path& errFile) {
  // A child that exits before reading all its input must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
    return base::fail(base::newError(std::string("pipe2: ") + std::strerror(errno)));
  // The actions run in the child: the pipe's read end becomes descriptor 0, and the two files open
  // as 1 and 2. The duplicate on 0 survives the exec although the pipe ends are close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::string programText = program.string();
  std::vector<std::string> argv{programText};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers refer into `argv`, so it must be complete before this loop and stay unchanged
  // until the spawn.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  int code = ::posix_spawn(&pid, programText.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[0]);
  // `posix_spawn` returns its error number, so the message uses `code` and not `errno`.
  if (code != 0) {
    ::close(pipeEnds[1]);
    return base::fail(base::newError(std::string("posix_spawn: ") + std::strerror(code)));
  }
  ChildProcess child;
  child.pid_ = pid;
  // This blocks while the pipe is full. The child's output goes to files, so it cannot stall on a
  // reader here.
  while (!input.empty()) {
    ssize_t n = ::write(pipeEnds[1], input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(pipeEnds[1]);
  return child;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
  if (exit_ || pid_ < 0) return exit_;
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // WNOHANG makes this a poll every 10 ms; a bound of zero still checks once.
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A signal death is reported as 128 plus the signal: SIGKILL is 9 and gives 137, the code
      // the Windows `kill` sets.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill() {
  // Once `exit_` is set the pid has been reaped and may belong to another process, so no signal
  // may go to it.
  if (exit_ || pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  wait(std::chrono::seconds(30));
}

void ChildProcess::release() noexcept {
  pid_ = -1;
}

fs::path executableDir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

#endif

}  // namespace coretest
