#include "profile/config.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "profile/errors.h"
#include "profile/service.h"

namespace profile {

namespace {

bool nonEmptySequence(const base::YamlNode* node) {
  return node && node->isSequence() && !node->empty();
}
bool nonEmptyMap(const base::YamlNode* node) {
  return node && node->isMap() && !node->empty();
}

bool disabledMarker(const base::YamlNode& proxy) {
  if (!proxy.isMap()) return false;
  const base::YamlNode* name = proxy.find("name");
  const base::YamlNode* server = proxy.find("server");
  return name && name->isString(disabledNodeName) && server && server->isString(disabledNodeServer);
}

}  // namespace

base::Result<base::YamlNode> parse(base::ByteView configuration) {
  if (configuration.empty() || configuration.size() > maxConfigurationSize)
    return base::fail(errors::incompleteConfiguration);
  // One document whose top level is a map; a second document, an alias bomb or nesting beyond
  // the adapter's bound fail here too.
  auto root = base::parseYamlMap(configuration.text());
  if (!root) return base::fail(errors::incompleteConfiguration);

  const base::YamlNode* proxies = root->find("proxies");
  if (proxies && proxies->isSequence())
    for (const base::YamlNode& proxy : proxies->items())
      if (disabledMarker(proxy)) return base::fail(errors::accountDisabled);

  bool complete = nonEmptySequence(root->find("proxy-groups")) &&
                  nonEmptySequence(root->find("rules")) &&
                  (nonEmptySequence(proxies) || nonEmptyMap(root->find("proxy-providers")));
  if (!complete) return base::fail(errors::incompleteConfiguration);
  return std::move(*root);
}

base::Result<std::string> Fingerprint(base::ByteView configuration) {
  auto root = parse(configuration);
  if (!root) return base::fail(root.error());
  return Fingerprint(*root);
}

base::Result<std::string> Fingerprint(base::YamlNode& configuration) {
  // The canonical text of a map is its entries in key order, each written as it would be in
  // the whole map: the entries other than the bookkeeping keys are written in key order
  // straight from the tree into the digest, so that neither a copy of the tree nor the whole
  // canonical text is ever held.
  std::span<const base::YamlEntry> entries = std::as_const(configuration).entries();
  // Each text's first eight bytes ride along as a number in the same order, so that most
  // comparisons of a large map's keys need not reach the entries.
  struct Key {
    std::uint64_t prefix;
    std::string_view text;
    std::size_t position;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view text = entries[i].key().text();
    if (text.starts_with("x-tidefold-")) continue;
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b)
      prefix = (prefix << 8) | (b < text.size() ? static_cast<unsigned char>(text[b]) : 0u);
    keys.push_back({prefix, text, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.text < b.text;
  });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const Key& key : keys) order.push_back(key.position);
  keys = {};

  base::Sha256 digest;
  // The writer zeroes each piece of the text, which carries the account's node credentials,
  // once the digest has it.
  const base::Error written =
      base::writeYamlEntries(configuration, order, base::YamlOrder::sorted,
                             [&digest](std::string_view text) { digest.update(text); });
  if (written) return base::fail(errors::incompleteConfiguration);
  return base::digestHex(digest.finish());
}

base::Error Subscription::read() {
  if (tree_) return {};
  auto root = parse(bytes_);
  if (!root) return root.error();
  tree_ = std::move(*root);
  return {};
}

base::Result<base::YamlNode> Subscription::takeTree() {
  if (base::Error e = read()) return base::fail(e);
  base::YamlNode tree = std::move(*tree_);
  tree_.reset();
  return tree;
}

void Subscription::wipe() noexcept {
  bytes_.wipe();
  tree_.reset();
}

}  // namespace profile
