// Logon start: the options in startup.bin (which link to resume, whether the user wants to be
// connected, the routing choices) and the user's Task Scheduler task that starts the client
// with "--autostart" at logon, managed through schtasks.exe.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ports.h"
#include "state/errors.h"

namespace state {

// The startup options, stored sealed in startup.bin.
struct StartupOptions {
  bool enabled = false;      // logon start is switched on
  std::string link;          // the link to connect with at logon; empty when none
  bool intent = false;       // the user wants to be connected
  bool systemProxy = false;  // route through the Windows system proxy
  std::string mode;          // "rule", "global" or "direct"; empty means "rule"
  bool tunDisabled = false;  // the virtual adapter is off

  bool operator==(const StartupOptions&) const = default;
};

inline constexpr std::string_view taskNamePrefix = "FerroWindVPN-";
inline constexpr std::string_view taskFileName = "task.xml";
inline constexpr std::string_view schtasksProgram = "schtasks.exe";
inline constexpr std::string_view autostartArgument = "--autostart";
// schtasks.exe is killed when it runs longer than this.
inline constexpr std::chrono::seconds schtasksTimeout{12};

// Whether a decoded record may be used: a link of at most 4096 bytes, an intent only with
// logon start on and a link, and no link while logon start is off.
bool validStartupOptions(const StartupOptions& options);

// One compact JSON object, keys in the record's order, "mode" left out when empty and
// "tunDisabled" when false; < > & inside strings as \u003c \u003e \u0026. The caller wipes it.
base::Result<std::string> encodeStartupOptions(const StartupOptions& options);
// Decodes the JSON of startup.bin: keys match regardless of letter case, other keys are
// ignored. Anything that is not the record, or breaks its rules, is
// errors::invalidStartupSettings.
base::Result<StartupOptions> decodeStartupOptions(std::string_view json);

// Seals the options into startup.bin in dataDir (atomic replace). The JSON is wiped on every
// path; an encoding or sealing error is returned unchanged.
base::Error storeStartup(const platform::Ports& ports, const std::string& dataDir,
                         const StartupOptions& options);
// Reads startup.bin. An open error (platform::errors::notExist when there is none) and an
// unsealing error are returned unchanged; an empty file, one of 16384 bytes or more, and a
// plaintext that is not a valid record give errors::invalidStartupSettings.
base::Result<StartupOptions> loadStartup(const platform::Ports& ports, const std::string& dataDir);

struct TaskIdentity {
  std::string name;  // "FerroWindVPN-" + sid
  std::string sid;   // the user entry of the process token, in string form
};
// The logon task's name for the user that runs the process; a token error is returned.
base::Result<TaskIdentity> taskIdentity(const platform::Ports& ports);

// The task definition for the user and the executable: seven lines, UTF-8 without byte-order
// mark, no line feed after the last. The path (and the SID) are escaped as XML text.
std::string taskDefinition(std::string_view sid, std::string_view executablePath);

// Runs <system directory>\schtasks.exe with the arguments, hidden, killed after 12 seconds.
// Fails when the system directory is unknown, or the program cannot start, is killed or ends
// with a non-zero exit code.
base::Error taskCommand(const platform::Ports& ports, std::span<const std::string> args);

// Creates or replaces the user's logon task. task.xml is written into a fresh runtime
// directory in dataDir, which is removed with everything in it on every way out.
base::Error installStartupTask(const platform::Ports& ports, const std::string& dataDir);
// Deletes startup.bin, then the user's logon task if a query finds one. A failure to delete
// startup.bin (other than "does not exist") is returned before the task is touched.
base::Error removeStartupTask(const platform::Ports& ports, const std::string& dataDir);

}  // namespace state
