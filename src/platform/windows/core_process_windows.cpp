// The core process port over job objects and CreateProcessW.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/win/error.h"
#include "base/win/scoped.h"
#include "base/win/wide.h"
#include "platform/core_process.h"
#include "platform/windows/command_line.h"

namespace platform {

namespace {

// "A=1\0B=2\0\0" for CREATE_UNICODE_ENVIRONMENT; an empty list still needs both terminators.
std::wstring environmentBlock(const std::vector<std::string>& environment) {
  std::wstring block;
  for (const std::string& entry : environment) {
    block += base::win::widen(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

class WindowsJob final : public ProcessJob {
 public:
  explicit WindowsJob(base::win::Handle job) : job_(std::move(job)) {}
  HANDLE get() const { return job_.get(); }

 private:
  base::win::Handle job_;  // closing it kills the members (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)
};

class WindowsProcess final : public CoreProcess {
 public:
  WindowsProcess(PROCESS_INFORMATION info, base::win::Handle input, base::SecretBuffer bytes)
      : process_(info.hProcess),
        thread_(info.hThread),
        id_(info.dwProcessId),
        input_(std::move(input)),
        bytes_(std::move(bytes)) {}

  ~WindowsProcess() override {
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
      kill();
      wait();
    }
    stopFeeder();
  }

  std::uint32_t id() const override { return id_; }

  base::Error resume() override {
    feeder_.reset(CreateThread(nullptr, 0, &WindowsProcess::feed, this, 0, nullptr));
    if (!feeder_) return base::win::lastError("CreateThread");
    if (ResumeThread(thread_.get()) == static_cast<DWORD>(-1))
      return base::win::lastError("ResumeThread");
    return {};
  }

  void kill() override { TerminateProcess(process_.get(), 1); }

  void wait() override {
    WaitForSingleObject(process_.get(), INFINITE);
    stopFeeder();
  }

 private:
  static DWORD WINAPI feed(void* self) {
    auto* p = static_cast<WindowsProcess*>(self);
    std::size_t written = 0;
    while (written < p->bytes_.size()) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(p->bytes_.size() - written, 1 << 20));
      DWORD n = 0;
      if (!WriteFile(p->input_.get(), p->bytes_.data() + written, chunk, &n, nullptr) || n == 0)
        break;
      written += n;
    }
    p->bytes_.wipe();
    p->input_.reset();  // the child sees the end of its input
    return 0;
  }

  // A grandchild may still hold the input pipe open after the child ended: a blocked write is
  // cancelled rather than waited for.
  void stopFeeder() {
    std::lock_guard lock(feederMu_);
    if (feeder_) {
      if (WaitForSingleObject(feeder_.get(), 0) != WAIT_OBJECT_0)
        CancelSynchronousIo(feeder_.get());
      WaitForSingleObject(feeder_.get(), INFINITE);
      feeder_.reset();
    }
    input_.reset();
    bytes_.wipe();
  }

  base::win::Handle process_;
  base::win::Handle thread_;
  const DWORD id_;
  base::win::Handle input_;
  base::SecretBuffer bytes_;
  std::mutex feederMu_;
  base::win::Handle feeder_;
};

class AttributeList {
 public:
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  base::Error init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return base::win::lastError("InitializeProcThreadAttributeList");
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr))
      return base::win::lastError("UpdateProcThreadAttribute");
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<std::uint8_t> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WindowsCoreProcesses final : public CoreProcesses {
 public:
  base::Result<std::unique_ptr<ProcessJob>> newProcessJob() override {
    base::win::Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return base::fail(base::win::lastError("CreateJobObjectW"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
      return base::fail(base::win::lastError("SetInformationJobObject"));  // closes the job
    return std::make_unique<WindowsJob>(std::move(job));
  }

  base::Error assignProcessJob(ProcessJob& job, std::uint32_t processId) override {
    base::win::Handle process(OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, processId));
    if (!process) return base::win::lastError("OpenProcess");
    if (!AssignProcessToJobObject(static_cast<WindowsJob&>(job).get(), process.get()))
      return base::win::lastError("AssignProcessToJobObject");
    return {};
  }

  base::Result<std::shared_ptr<CoreProcess>> start(const CoreLaunch& launch) override {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    if (!CreatePipe(&readRaw, &writeRaw, &inherit, 0))
      return base::fail(base::win::lastError("CreatePipe"));
    base::win::Handle readEnd(readRaw), writeEnd(writeRaw);
    if (!SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, 0))
      return base::fail(base::win::lastError("SetHandleInformation"));
    base::win::Handle null(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null) return base::fail(base::win::lastError("open NUL"));

    // Only these two handles reach the child, even while another thread starts a program
    // with inheritable handles of its own.
    HANDLE handles[2] = {readEnd.get(), null.get()};
    AttributeList attributes;
    if (base::Error e = attributes.init(handles, 2)) return base::fail(e);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = readEnd.get();
    startup.StartupInfo.hStdOutput = null.get();
    startup.StartupInfo.hStdError = null.get();
    startup.lpAttributeList = attributes.get();

    const std::wstring application = base::win::widen(launch.program);
    std::wstring line;
    appendArgument(line, application);
    for (const std::string& arg : launch.args) appendArgument(line, base::win::widen(arg));
    std::wstring block = environmentBlock(launch.environment);
    const std::wstring dir = base::win::widen(launch.workingDirectory);

    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        block.data(), dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo,
                        &info))
      return base::fail(base::win::lastError("start " + launch.program));
    return std::make_shared<WindowsProcess>(info, std::move(writeEnd),
                                            base::SecretBuffer::copyOf(launch.input));
  }

  std::vector<std::string> environment() override {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    for (const wchar_t* p = block; *p;) {
      std::wstring_view entry(p);
      out.push_back(base::win::narrow(entry));
      p += entry.size() + 1;
    }
    FreeEnvironmentStringsW(block);
    return out;
  }
};

}  // namespace

CoreProcesses& systemCoreProcesses() {
  static WindowsCoreProcesses processes;
  return processes;
}

}  // namespace platform
