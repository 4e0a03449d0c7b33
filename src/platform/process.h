// The program runner port: a helper program (schtasks.exe) run hidden under a time limit.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "base/error.h"

namespace platform {

namespace errors {
// The program was still running at its time limit and was killed.
inline const base::Error programKilled = base::Error::make("program killed at its time limit");
// The program ended with a non-zero exit code (the error's text names it).
inline const base::Error programFailed = base::Error::make("program failed");
}  // namespace errors

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Starts `program` (a full path, never looked up on the search path) with the arguments,
  // hidden and without a console window, its output discarded, and waits for it. A program
  // still running `timeout` after the call began is killed. Fails when the program cannot
  // start, was killed (errors::programKilled) or ended with a non-zero exit code
  // (errors::programFailed).
  virtual base::Error runHidden(const std::string& program, std::span<const std::string> args,
                                std::chrono::nanoseconds timeout) = 0;
};

}  // namespace platform
