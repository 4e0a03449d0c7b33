#include "profile/config.h"

#include <algorithm>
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
  // the whole map; so the entries are written in pieces, consecutive runs of them in maps of
  // their own, and hashed as they come. Entries are moved over whole (key and value, so a key
  // keeps its kind and style) and moved back after: neither a copy of the tree nor the whole
  // canonical text is ever held. Each key swapped in has the text of the one it replaces, so
  // both maps' key indexes stay right.
  std::span<base::YamlEntry> entries = configuration.entries();
  // Key texts sorted beside their positions (the texts are read only until the first move).
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].key().text().starts_with("x-tidefold-"))
      keys.emplace_back(entries[i].key().text(), i);
  std::sort(keys.begin(), keys.end());
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const auto& key : keys) order.push_back(key.second);
  keys = {};

  base::Sha256 digest;
  if (order.empty()) {
    auto empty = base::writeYaml(base::YamlNode::map());
    if (!empty) return base::fail(errors::incompleteConfiguration);
    digest.update(*empty);
  }
  // A few hundred entries a piece: few pieces for a map of many small entries, small pieces
  // for a map of few large ones.
  constexpr std::size_t perPiece = 256;
  for (std::size_t from = 0; from < order.size(); from += perPiece) {
    const std::span<const std::size_t> part =
        std::span<const std::size_t>(order).subspan(from, std::min(perPiece, order.size() - from));
    base::YamlNode piece = base::YamlNode::map();
    for (std::size_t i : part) piece.set(entries[i].key().text(), base::YamlNode());
    std::span<base::YamlEntry> held = piece.entries();
    for (std::size_t k = 0; k < part.size(); ++k) std::swap(held[k], entries[part[k]]);
    // The text goes into the digest as it is written (the writer zeroes each of its pieces,
    // which carry the account's node credentials).
    const base::Error written = base::writeYaml(
        piece, base::YamlOrder::sorted, [&digest](std::string_view text) { digest.update(text); });
    for (std::size_t k = 0; k < part.size(); ++k) std::swap(held[k], entries[part[k]]);
    if (written) return base::fail(errors::incompleteConfiguration);
  }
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
