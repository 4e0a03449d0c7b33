// The subscription configuration: the check that it is one complete core configuration, and its
// fingerprint.
#pragma once

#include <optional>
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

// The same fingerprint of a tree that `parse` returned, without reading the text again. The
// tree is borrowed while the canonical form is written and is exactly as before afterwards.
base::Result<std::string> Fingerprint(base::YamlNode& configuration);

// A fetched subscription, read once: its bytes and the tree `parse` made of them. A refresh
// takes the fingerprint from the tree and then hands the tree to the preparation, so the text
// is parsed once per refresh. The bytes stay for a second preparation of the same refresh (a
// reload followed by a fresh start), which reads them again. The bytes are wiped on release.
class Subscription {
 public:
  Subscription() = default;
  // Bytes not read yet (what a stand-in fetch returns); `read` parses them.
  Subscription(base::SecretBuffer bytes) noexcept : bytes_(std::move(bytes)) {}
  // Checked bytes with their tree.
  Subscription(base::SecretBuffer bytes, base::YamlNode tree) noexcept
      : bytes_(std::move(bytes)), tree_(std::move(tree)) {}

  // Parses the bytes unless the tree is there: the error of `parse`.
  base::Error read();
  bool hasTree() const noexcept { return tree_.has_value(); }
  // The tree; only while hasTree().
  base::YamlNode& tree() noexcept { return *tree_; }
  // Hands the tree over, reading the bytes again when it was handed over before.
  base::Result<base::YamlNode> takeTree();

  base::ByteView bytes() const noexcept { return bytes_; }
  base::SecretBuffer takeBytes() noexcept { return std::move(bytes_); }
  // Zeroes the bytes and drops the tree (whose scalars zero their text).
  void wipe() noexcept;

 private:
  base::SecretBuffer bytes_;
  std::optional<base::YamlNode> tree_;
};

}  // namespace profile
