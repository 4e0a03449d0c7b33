#include "state/startup.h"

#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "base/text.h"
#include "platform/errors.h"
#include "state/protected_files.h"
#include "state/runtime.h"
#include "state/secret_json.h"

namespace state {

bool validStartupOptions(const StartupOptions& options) {
  if (options.link.size() > maxLinkSize) return false;
  if (options.intent && (!options.enabled || options.link.empty())) return false;
  if (!options.enabled && !options.link.empty()) return false;
  return true;
}

base::Result<std::string> encodeStartupOptions(const StartupOptions& options) {
  base::Json object = reservedObject(6);
  JsonWiper wiper(object);
  object["enabled"] = options.enabled;
  object["link"] = options.link;
  object["intent"] = options.intent;
  object["systemProxy"] = options.systemProxy;
  if (!options.mode.empty()) object["mode"] = options.mode;
  if (options.tunDisabled) object["tunDisabled"] = true;
  return writeRecordJson(object);
}

base::Result<StartupOptions> decodeStartupOptions(std::string_view json) {
  auto parsed = base::parseSecretJson(json);
  if (!parsed) return base::fail(errors::invalidStartupSettings);
  JsonWiper wiper(*parsed);
  StartupOptions options;
  // A JSON null leaves the record as it is, all zero values.
  if (!parsed->is_null()) {
    if (!parsed->is_object()) return base::fail(errors::invalidStartupSettings);
    const base::Json& o = *parsed;
    for (const base::Error& err :
         {base::readField(o, "enabled", options.enabled), base::readField(o, "link", options.link),
          base::readField(o, "intent", options.intent),
          base::readField(o, "systemProxy", options.systemProxy),
          base::readField(o, "mode", options.mode),
          base::readField(o, "tunDisabled", options.tunDisabled)}) {
      if (err) {
        base::wipeAndClear(options.link);
        return base::fail(errors::invalidStartupSettings);
      }
    }
  }
  if (!validStartupOptions(options)) {
    base::wipeAndClear(options.link);
    return base::fail(errors::invalidStartupSettings);
  }
  return options;
}

base::Error storeStartup(const platform::Ports& ports, const std::string& dataDir,
                         const StartupOptions& options) {
  auto json = encodeStartupOptions(options);
  if (!json) return json.error();
  base::Error err =
      sealToFile(ports, platform::joinPath(dataDir, startupFileName), startupStore, *json);
  base::wipeAndClear(*json);
  return err;
}

base::Result<StartupOptions> loadStartup(const platform::Ports& ports, const std::string& dataDir) {
  auto plain = unsealFile(ports, platform::joinPath(dataDir, startupFileName), startupStore);
  if (!plain) return base::fail(plain.error());
  auto options = decodeStartupOptions(plain->view());
  freeBlob(*plain);
  return options;
}

base::Result<TaskIdentity> taskIdentity(const platform::Ports& ports) {
  auto sid = ports.system->currentUserSid();
  if (!sid) return base::fail(sid.error());
  return TaskIdentity{std::string(taskNamePrefix) + *sid, *sid};
}

std::string taskDefinition(std::string_view sid, std::string_view executablePath) {
  // A SID from the token is digits and dashes, so escaping leaves it as it is.
  const std::string user = base::xmlEscapeText(sid);
  std::string xml;
  xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  xml += " <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" + user +
         "</UserId></LogonTrigger></Triggers>\n";
  xml += " <Principals><Principal id=\"LocalUser\"><UserId>" + user +
         "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel>"
         "</Principal></Principals>\n";
  xml +=
      " <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
      "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
      "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
      "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled></Settings>\n";
  xml += " <Actions Context=\"LocalUser\"><Exec><Command>" + base::xmlEscapeText(executablePath) +
         "</Command><Arguments>" + std::string(autostartArgument) +
         "</Arguments></Exec></Actions>\n";
  xml += "</Task>";
  return xml;
}

base::Error taskCommand(const platform::Ports& ports, std::span<const std::string> args) {
  // Always the system's own copy: never looked up on the search path or in the current folder.
  auto dir = ports.system->systemDirectory();
  if (!dir) return dir.error();
  return ports.programs->runHidden(platform::joinPath(*dir, schtasksProgram), args,
                                   schtasksTimeout);
}

namespace {

base::Error writeTaskFile(platform::Files& files, const std::string& path, std::string_view xml) {
  auto file = files.open(path, platform::OpenMode::createOrTruncate);
  if (!file) return file.error();
  base::Error written = (*file)->write(xml);
  base::Error closed = (*file)->close();
  return written ? written : closed;
}

// Removes the scratch directory and everything in it when the install returns.
class ScratchDirectory {
 public:
  ScratchDirectory(platform::Files& files, std::string path)
      : files_(files), path_(std::move(path)) {}
  ~ScratchDirectory() { files_.removeAll(path_); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  platform::Files& files_;
  std::string path_;
};

}  // namespace

base::Error installStartupTask(const platform::Ports& ports, const std::string& dataDir) {
  auto identity = taskIdentity(ports);
  if (!identity) return identity.error();
  auto executable = ports.system->executablePath();
  if (!executable) return executable.error();
  const std::string xml = taskDefinition(identity->sid, *executable);

  auto runtime = newRuntime(*ports.files, dataDir);
  if (!runtime) return runtime.error();
  ScratchDirectory scratch(*ports.files, std::move(*runtime));

  const std::string taskFile = platform::joinPath(scratch.path(), taskFileName);
  if (base::Error err = writeTaskFile(*ports.files, taskFile, xml)) return err;
  const std::vector<std::string> args{"/Create", "/TN", identity->name, "/XML", taskFile, "/F"};
  return taskCommand(ports, args);
}

base::Error removeStartupTask(const platform::Ports& ports, const std::string& dataDir) {
  // The options go first, so a removal that fails at the task still leaves none behind.
  base::Error removed = ports.files->remove(platform::joinPath(dataDir, startupFileName));
  if (removed && !base::is(removed, platform::errors::notExist)) return removed;

  auto identity = taskIdentity(ports);
  if (!identity) return identity.error();
  // A query that fails in any way means there is no task to delete.
  const std::vector<std::string> query{"/Query", "/TN", identity->name};
  if (taskCommand(ports, query)) return {};
  const std::vector<std::string> remove{"/Delete", "/TN", identity->name, "/F"};
  return taskCommand(ports, remove);
}

}  // namespace state
