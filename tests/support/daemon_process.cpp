/*
 * Holds both ends of running a test server as a child process. On the parent's side, DaemonProcess
 * spawns the binary with pipes on stdin and stdout, reads its ready line, which readyWords splits
 * up, and collects the exit status. On the child's side, serverMain sets up signals and calls the
 * server's run function; announceAndServe publishes the ready line and then blocks until a stop
 * signal, the end of stdin or the end of the lifetime.
 */
#include "support/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/test_ca.h"

extern char** environ;

namespace testsupport {

DaemonProcess::DaemonProcess(const std::string& binary, const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps the raw pipe fds out of the child; the dup2 copies made for its stdin and
  // stdout do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> all = {binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must therefore stay unchanged until the spawn
  // returns.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Only the parent's ends are kept. Had the child's ends stayed open here, readLine would not see
  // the end of stdout when the child exits.
  stdin_ = in[1];
  stdout_ = out[0];
}

DaemonProcess::~DaemonProcess() {
  closeStdin();
  if (stdout_ >= 0) ::close(stdout_);
  // A status already collected means the pid is released and may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Reads one byte at a time so that nothing after the newline is lost to the next call. The 60 s
// apply to each byte. A line cut off by the end of output gives "", and one that reaches 4096
// bytes is returned as it is.
std::string DaemonProcess::readLine() {
  std::string line;
  char c;
  while (line.size() < 4096) {
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0 || ::read(stdout_, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void DaemonProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

void DaemonProcess::signal(int sig) {
  ::kill(pid_, sig);
}

std::optional<int> DaemonProcess::wait() {
  // 6000 rounds of 10 ms make the 60 s. Once a status is stored, later calls return it at once.
  for (int i = 0; i < 6000 && !exitStatus_; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child ended by SIGKILL (9) gives 137, as a shell would report it.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitStatus_;
}

int blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return ::signalfd(-1, &signals, SFD_CLOEXEC);
}

void serveUntilDone(int signalFd, bool useStdin, int lifetimeSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds);
  char buf[4096];
  for (;;) {
    int timeoutMs = 60000;
    if (lifetimeSeconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      // With a lifetime of 90 s, the first quiet poll lasts 60 s, the next about 30 s, and then
      // the check above returns.
      timeoutMs = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    // poll skips a negative fd, so an unwatched stdin takes no part.
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {useStdin ? STDIN_FILENO : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      // The bytes are thrown away; they are read only so that poll does not keep reporting them
      // and the end of input can be seen.
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) return;
    }
  }
}

std::map<std::string, std::string> readyWords(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream words(line);
  std::string word;
  words >> word;  // "ready"
  while (words >> word) {
    // Splits at the first "=", so "a=b=c" gives "a" the value "b=c". Words without one are
    // skipped.
    std::size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

int announceAndServe(const std::string& program, const std::filesystem::path& readyPath,
                     const std::string& ready, int signalFd, bool useStdin, int lifetimeSeconds) {
  // The file comes before stdout, so a parent that has read the line will find the file in place.
  if (base::Error err = writeFileAtomically(readyPath, ready)) {
    std::cerr << program << ": " << err.text() << "\n";
    return 1;
  }
  // Nothing is added to `ready`: it needs its own newline for readLine to return promptly. The
  // flush matters because stdout on a pipe is buffered and the process now blocks.
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  serveUntilDone(signalFd, useStdin, lifetimeSeconds);
  return 0;
}

int serverMain(const char* usage, const std::function<bool()>& parseArgs,
               const std::function<int(int signalFd)>& run) {
  if (!parseArgs()) {
    std::fputs(usage, stderr);
    return 2;
  }
  int signalFd = blockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  int status = run(signalFd);
  if (signalFd >= 0) ::close(signalFd);
  return status;
}

}  // namespace testsupport
