// Linked only into the end-to-end build of FerroWindVPN.exe, where it replaces the library's
// empty net::applyTestBuildSeams: the service hosts' fixed port leads to the local service
// double and its CA is trusted. The release program has neither this code nor its variables.
//   FW_E2E_SERVICE_PORT  the double's HTTPS port on 127.0.0.1
//   FW_E2E_CA_FILE       the double's CA file
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http.h"
#include "profile/service.h"

namespace net {

namespace {

struct ServiceSeams {
  std::string port;
  std::string caFile;
};

const ServiceSeams& serviceSeams() {
  static const ServiceSeams seams = [] {
    ServiceSeams s;
    if (const char* port = std::getenv("FW_E2E_SERVICE_PORT")) s.port = port;
    if (const char* ca = std::getenv("FW_E2E_CA_FILE")) s.caFile = ca;
    return s;
  }();
  return seams;
}

}  // namespace

void applyTestBuildSeams(ClientOptions& options) {
  const ServiceSeams& seams = serviceSeams();
  if (!seams.caFile.empty()) options.testCaFile = seams.caFile;
  if (seams.port.empty()) return;
  for (std::string_view host : profile::serviceHosts)
    options.testConnectTo.push_back(std::string(host) + ":" + std::to_string(profile::servicePort) +
                                    ":127.0.0.1:" + seams.port);
}

}  // namespace net
