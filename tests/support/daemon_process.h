// A test server run as a child process (native): stdin and stdout on pipes, its first stdout
// line read back, killed at the end if it is still running.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class DaemonProcess {
 public:
  DaemonProcess(const std::string& binary, const std::vector<std::string>& args);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of stdout; empty when the child ends or says nothing for 60 s.
  std::string readLine();
  void closeStdin();
  void signal(int sig);
  // The exit status (128 + signal for a signal), waiting up to 60 s; nullopt when it has not
  // exited by then.
  std::optional<int> wait();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::optional<int> exitStatus_;
};

// For a server's own main: blocks SIGTERM and SIGINT in every thread (call it before any thread
// starts) and returns a signalfd that receives them, or -1.
int blockStopSignals();

// Blocks until stdin ends (when watched), a stop signal arrives on signalFd, or the lifetime is
// over (0: no limit).
void serveUntilDone(int signalFd, bool useStdin, int lifetimeSeconds);

// Writes the ready line to readyPath (atomically) and to stdout, then serves as serveUntilDone
// does. 0 when it served; 1, with the reason on stderr after "program: ", when the file could
// not be written.
int announceAndServe(const std::string& program, const std::filesystem::path& readyPath,
                     const std::string& ready, int signalFd, bool useStdin, int lifetimeSeconds);

// The main of a test server: the arguments parsed (on failure the usage on stderr and 2), the
// stop signals blocked before any thread starts, SIGPIPE ignored (a client that goes away
// mid-answer must fail the write, not end the process), then run with the signalfd.
int serverMain(const char* usage, const std::function<bool()>& parseArgs,
               const std::function<int(int signalFd)>& run);

// The key=value words of a ready line ("ready https=1 http=2 ..."), after the first word.
std::map<std::string, std::string> readyWords(const std::string& line);

}  // namespace testsupport
