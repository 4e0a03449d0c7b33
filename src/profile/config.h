// The subscription configuration: the check that it is one complete core configuration, and its
// fingerprint.
#pragma once

#include <string>

#include "base/error.h"
#include "base/secret.h"
#include "base/yaml.h"

namespace profile {

// The top-level map of a subscription of 1 to 8 MiB bytes holding exactly one YAML map
// document. Fails with errors::accountDisabled for the disabled marker among `proxies`, and with
// errors::incompleteConfiguration for anything else that is not a complete configuration.
base::Result<base::YamlNode> parse(base::ByteView configuration);

// 64 lower-case hexadecimal digits that change only when the configuration's meaning does: key
// order, formatting and the server's "x-tidefold-" bookkeeping keys do not count. Fails with the
// error of `parse`, or errors::incompleteConfiguration when the tree cannot be written.
base::Result<std::string> Fingerprint(base::ByteView configuration);

}  // namespace profile
