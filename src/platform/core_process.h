// The core process port: the proxy core started as a child that cannot outlive the client.
//
// On Windows the child runs inside a job object whose handle kills it when closed, also when
// the client dies; it is created suspended, put into the job and only then resumed, so it never
// runs outside the job. Natively the child gets SIGKILL when the client dies (PR_SET_PDEATHSIG).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace platform {

// What to start. Paths and texts are UTF-8.
struct CoreLaunch {
  std::string program;  // full path, never looked up on the search path
  std::vector<std::string> args;
  std::string workingDirectory;
  std::vector<std::string> environment;  // "NAME=value" in order; the child gets exactly these
  // Fed to the child's standard input, which is then closed. The port keeps its own copy (wiped
  // once written), so the caller may wipe this buffer as soon as `start` returns.
  base::ByteView input;
};

// A job: closing it (destroying the object) kills every process assigned to it.
class ProcessJob {
 public:
  virtual ~ProcessJob() = default;
};

// A started child. Its standard output and error go to the null device.
class CoreProcess {
 public:
  virtual ~CoreProcess() = default;
  virtual std::uint32_t id() const = 0;
  // Lets a child that was started suspended run; the input starts flowing. Call once.
  virtual base::Error resume() = 0;
  // Ends the child at once. Safe from any thread, also while another one waits, and after the
  // child has ended.
  virtual void kill() = 0;
  // Blocks until the child has ended and its input is no longer being fed. Call from one thread.
  virtual void wait() = 0;
};

class CoreProcesses {
 public:
  virtual ~CoreProcesses() = default;
  // A new job with no name that kills its processes when it is closed.
  virtual base::Result<std::unique_ptr<ProcessJob>> newProcessJob() = 0;
  // Puts the process into the job.
  virtual base::Error assignProcessJob(ProcessJob& job, std::uint32_t processId) = 0;
  // Starts the program suspended, hidden, without a console window (CREATE_NO_WINDOW), with
  // the given environment, working directory and input.
  virtual base::Result<std::shared_ptr<CoreProcess>> start(const CoreLaunch& launch) = 0;
  // The client's own environment, "NAME=value" in the system's order.
  virtual std::vector<std::string> environment() = 0;
};

// The operating system's implementation, alive for the whole process.
CoreProcesses& systemCoreProcesses();

}  // namespace platform
