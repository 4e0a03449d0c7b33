// The scripted subscription service: the three exchanges on an HTTPS server, the control
// endpoint on a plain HTTP one (both protocols in protocol.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "script.h"

namespace httplib {
class Server;
}

namespace servicedouble {

struct ServiceOptions {
  // The hosts the HTTPS server answers for; other Host headers get 421.
  std::vector<std::string> hosts;
  // The host that answers the unlock exchange.
  std::string unlockHost;
  std::string blockedPassword;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaces the script, pushing to open streams what changed for them (see PUT /script).
  base::Error setScript(Script script);

  // Installs the service exchanges on `https` and the control routes on `control`. Both must
  // outlive every request they serve.
  void serveOn(httplib::Server& https);
  void controlOn(httplib::Server& control);

  // Ends every stream, delay and waiting control call at once, so the servers can stop.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace servicedouble
