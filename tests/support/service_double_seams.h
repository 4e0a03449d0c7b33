// The product's client settings with the two test seams that reach the service double started
// by ctest: its CA, and every service host's fixed port leading to the double.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "net/http.h"
#include "profile/service.h"

namespace testsupport {

inline net::ClientOptions serviceDoubleSeams(const std::map<std::string, std::string>& ready,
                                             net::ClientOptions options) {
  options.testCaFile = ready.at("ca");
  for (std::string_view host : profile::serviceHosts)
    options.testConnectTo.push_back(std::string(host) + ":" + std::to_string(profile::servicePort) +
                                    ":127.0.0.1:" + ready.at("https"));
  return options;
}

}  // namespace testsupport
