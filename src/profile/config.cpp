#include "profile/config.h"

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
  // The canonical form is written from a map of the entries that count, moved over whole (key
  // and value, so a key keeps its kind and style) and moved back after: no copy of the tree.
  // Each entry of the view starts with a key of the same text, so the view's own key index
  // stays right when the original key takes its place.
  std::span<base::YamlEntry> entries = configuration.entries();
  base::YamlNode view = base::YamlNode::map();
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key().text().starts_with("x-tidefold-")) continue;
    view.set(entries[i].key().text(), base::YamlNode());
    std::swap(view.entries().back(), entries[i]);
    taken.push_back(i);
  }
  auto canonical = base::writeYaml(view, base::YamlOrder::sorted);
  std::span<base::YamlEntry> moved = view.entries();
  for (std::size_t k = 0; k < taken.size(); ++k) std::swap(moved[k], entries[taken[k]]);
  if (!canonical) return base::fail(errors::incompleteConfiguration);
  std::string digest = base::sha256Hex(*canonical);
  // The canonical text carries the account's node credentials.
  base::wipeAndClear(*canonical);
  return digest;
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
