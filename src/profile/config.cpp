#include "profile/config.h"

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
  root->eraseIf(
      [](const base::YamlEntry& entry) { return entry.key().text().starts_with("x-tidefold-"); });
  auto canonical = base::writeYaml(*root, base::YamlOrder::sorted);
  if (!canonical) return base::fail(errors::incompleteConfiguration);
  std::string digest = base::sha256Hex(*canonical);
  // The canonical text carries the account's node credentials.
  base::wipeAndClear(*canonical);
  return digest;
}

}  // namespace profile
