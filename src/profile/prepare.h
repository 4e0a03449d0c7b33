// The configuration the client's core runs with, made from a subscription.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "base/yaml.h"

namespace profile {

struct PrepareOptions {
  // Client kind: "ios", "android", "openwrt" or "windows".
  std::string Platform;
  // The TUN device's descriptor handed over by the host system (other platforms); 0 on Windows.
  std::int64_t FileDescriptor = 0;
  // Loopback TCP port of the core's controller (Windows).
  std::int64_t ControllerPort = 0;
  // The controller's Bearer secret (Windows). Not owned: the caller keeps it, in a buffer that
  // is wiped after use, alive during the call.
  std::string_view Secret;
  // Loopback port of the core's mixed HTTP/SOCKS listener; 0 for none.
  std::int64_t MixedPort = 0;
  // Do not bring up the TUN adapter (Windows).
  bool TunDisabled = false;
  // Let the core write an info-level log.
  bool CoreLog = false;
};

// The whole configuration as YAML: the subscription without the settings through which it could
// open listeners, a controller or LAN access, with the client's mode, log level, profile and TUN
// settings, and on Windows the local controller, the optional mixed port and a direct rule for
// each service host first. The input is not changed. Fails with errors::invalidParameters for
// options out of bounds, with the error of `parse`, or with errors::incompleteConfiguration for
// a bad TUN exclusion entry. The result holds the secret and the node credentials.
base::Result<base::SecretBuffer> Prepare(base::ByteView configuration,
                                         const PrepareOptions& options);

// The same preparation of a tree that `parse` returned, which it uses up, so that a refresh
// reads its subscription once.
base::Result<base::SecretBuffer> Prepare(base::YamlNode configuration,
                                         const PrepareOptions& options);

// The prepared configuration as a tree, for a caller that adds to it before writing it once
// (the Windows engine adds the subscription server's addresses to the TUN exclusions).
base::Result<base::YamlNode> prepareTree(base::YamlNode configuration,
                                         const PrepareOptions& options);

}  // namespace profile
