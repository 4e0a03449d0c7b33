// The core process port over fork and execve (native builds, where the engine is tested).
//
// PR_SET_PDEATHSIG fires when the thread that forked ends, not the process, so every child is
// forked by one thread that lives as long as the process. A job has nothing to do here: the
// death signal already ties the child to the client, and the engine reaps it itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/core_process.h"

extern char** environ;

namespace platform {

namespace {

base::Error errnoError(std::string_view op, int code) {
  return base::newError(std::string(op) + ": " + std::strerror(code));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs functions on the one long-lived thread that forks the children.
class Spawner {
 public:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

Spawner& spawner() {
  // Never destroyed: its thread runs until the process ends.
  static Spawner* instance = new Spawner;
  return *instance;
}

class PosixJob final : public ProcessJob {};

class PosixProcess final : public CoreProcess {
 public:
  PosixProcess(pid_t pid, int inputFd, base::SecretBuffer input)
      : pid_(pid), inputFd_(inputFd), input_(std::move(input)) {}

  ~PosixProcess() override {
    if (!reaped()) {
      kill();
      wait();
    }
    if (feeder_.joinable()) feeder_.join();
    closeFd(inputFd_);
    closeFd(abortRead_);
    closeFd(abortWrite_);
  }

  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }

  base::Error resume() override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
    abortRead_ = fds[0];
    abortWrite_ = fds[1];
    try {
      feeder_ = std::thread([this] { feed(); });
    } catch (const std::system_error& e) {
      return base::newError(std::string("start input feeder: ") + e.what());
    }
    return {};
  }

  void kill() override {
    std::lock_guard lock(mu_);
    // A reaped pid may already belong to another process.
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  void wait() override {
    // Wait without reaping, so that kill() never signals a recycled pid.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard lock(mu_);
      if (!reaped_) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
    }
    // A grandchild may still hold the input pipe open: stop feeding it.
    if (abortWrite_ >= 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(abortWrite_, &byte, 1);
    }
    if (feeder_.joinable()) feeder_.join();
    closeFd(inputFd_);
    input_.wipe();
  }

 private:
  bool reaped() {
    std::lock_guard lock(mu_);
    return reaped_;
  }

  // Writes the input, then closes the pipe so the child sees its end.
  void feed() {
    // A write to a pipe whose reader is gone raises SIGPIPE in this thread: blocked here, the
    // write fails with EPIPE instead, and the pending signal is taken before the thread ends.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::size_t written = 0;
    while (written < input_.size()) {
      pollfd fds[2] = {{inputFd_, POLLOUT, 0}, {abortRead_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      const ssize_t n = ::write(inputFd_, input_.data() + written, input_.size() - written);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    input_.wipe();
    closeFd(inputFd_);
    const timespec now{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
  }

  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  int inputFd_;
  int abortRead_ = -1;
  int abortWrite_ = -1;
  base::SecretBuffer input_;
  std::thread feeder_;
};

struct Forked {
  pid_t pid = -1;
  int inputFd = -1;
};

// Runs on the spawner thread. Between fork and execve the child only makes async-signal-safe
// calls on memory prepared before the fork.
base::Result<Forked> forkChild(const CoreLaunch& launch) {
  std::vector<std::string> argStore;
  argStore.push_back(launch.program);
  argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = launch.environment;
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int input[2] = {-1, -1};
  int status[2] = {-1, -1};
  if (pipe2(input, O_CLOEXEC) != 0) return base::fail(errnoError("pipe", errno));
  if (pipe2(status, O_CLOEXEC) != 0) {
    const int code = errno;
    closeFd(input[0]);
    closeFd(input[1]);
    return base::fail(errnoError("pipe", code));
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    const int code = errno;
    for (int* fd : {&input[0], &input[1], &status[0], &status[1]}) closeFd(*fd);
    return base::fail(errnoError("open /dev/null", code));
  }
  const pid_t parent = getpid();
  const char* program = launch.program.c_str();
  const char* dir = launch.workingDirectory.empty() ? nullptr : launch.workingDirectory.c_str();

  const pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(input[0], 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
        (dir && chdir(dir) != 0)) {
      code = errno;
    } else {
      execve(program, argv.data(), envp.data());
      code = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(status[1], &code, sizeof code);
    _exit(127);
  }
  const int forkError = errno;
  ::close(null);
  closeFd(input[0]);
  closeFd(status[1]);
  if (pid < 0) {
    closeFd(input[1]);
    closeFd(status[0]);
    return base::fail(errnoError("fork", forkError));
  }
  // The status pipe closes at a successful execve; otherwise it carries the child's errno.
  int code = 0;
  ssize_t n;
  while ((n = ::read(status[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  closeFd(status[0]);
  if (n > 0) {
    int ignored = 0;
    while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    closeFd(input[1]);
    return base::fail(errnoError("start " + launch.program, code));
  }
  fcntl(input[1], F_SETFL, fcntl(input[1], F_GETFL) | O_NONBLOCK);
  return Forked{pid, input[1]};
}

class PosixCoreProcesses final : public CoreProcesses {
 public:
  base::Result<std::unique_ptr<ProcessJob>> newProcessJob() override {
    return std::make_unique<PosixJob>();
  }

  base::Error assignProcessJob(ProcessJob&, std::uint32_t processId) override {
    const std::string what = "assign process " + std::to_string(processId);
    if (processId == 0) return errnoError(what, ESRCH);
    if (::kill(static_cast<pid_t>(processId), 0) != 0) return errnoError(what, errno);
    return {};
  }

  base::Result<std::shared_ptr<CoreProcess>> start(const CoreLaunch& launch) override {
    base::SecretBuffer input = base::SecretBuffer::copyOf(launch.input);
    auto forked = spawner().run([&launch] { return forkChild(launch); });
    if (!forked) return base::fail(forked.error());
    return std::make_shared<PosixProcess>(forked->pid, forked->inputFd, std::move(input));
  }

  std::vector<std::string> environment() override {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
};

}  // namespace

CoreProcesses& systemCoreProcesses() {
  static PosixCoreProcesses processes;
  return processes;
}

}  // namespace platform
