#include "profile/prepare.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/yaml.h"
#include "profile/config.h"
#include "profile/errors.h"
#include "profile/link.h"
#include "profile/service.h"

namespace profile {

namespace {

using base::YamlNode;

// Everything through which a subscription could open a listener, a controller or LAN access,
// or pin the core to an interface.
constexpr std::array<std::string_view, 27> removedKeys{
    "port",
    "socks-port",
    "redir-port",
    "tproxy-port",
    "mixed-port",
    "listeners",
    "inbounds",
    "allow-lan",
    "bind-address",
    "lan-allowed-ips",
    "lan-disallowed-ips",
    "authentication",
    "skip-auth-prefixes",
    "external-controller",
    "external-controller-tls",
    "external-controller-unix",
    "external-controller-pipe",
    "external-controller-cors",
    "external-ui",
    "external-ui-url",
    "external-ui-name",
    "external-doh-server",
    "secret",
    "interface-name",
    "routing-mark",
    "iptables",
    "ebpf",
};

// Inbound servers the core also opens from a configuration, on any address it names.
constexpr std::array<std::string_view, 4> removedInbounds{
    "tunnels",
    "tuic-server",
    "ss-config",
    "vmess-config",
};

bool userPort(std::int64_t port) {
  return port >= 1024 && port <= 65535;
}

bool validSecret(std::string_view secret) {
  if (secret.size() < 32 || secret.size() > 128) return false;
  return secret.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

YamlNode stringList(std::initializer_list<std::string_view> texts) {
  YamlNode list = YamlNode::sequence();
  for (std::string_view t : texts) list.push(YamlNode::string(std::string(t)));
  return list;
}

// A CIDR prefix of either family with a length other than 0.
bool validExclusion(const YamlNode& entry) {
  if (!entry.isString()) return false;
  auto prefix = base::parsePrefix(entry.text());
  return prefix && prefix->bits() != 0;
}

std::string directRule(std::string_view host) {
  return "AND,((DOMAIN," + std::string(host) + "),(DST-PORT," + std::to_string(servicePort) +
         ")),DIRECT";
}

}  // namespace

base::Result<base::SecretBuffer> Prepare(base::ByteView configuration,
                                         const PrepareOptions& options) {
  if (!clientClass(options.Platform)) return base::fail(errors::invalidParameters);
  auto parsed = parse(configuration);
  if (!parsed) return base::fail(parsed.error());
  return Prepare(std::move(*parsed), options);
}

base::Result<base::SecretBuffer> Prepare(YamlNode configuration, const PrepareOptions& options) {
  auto root = prepareTree(std::move(configuration), options);
  if (!root) return base::fail(root.error());
  auto out = base::writeYamlSecret(*root);
  if (!out) return base::fail(errors::incompleteConfiguration);
  return std::move(*out);
}

base::Result<YamlNode> prepareTree(YamlNode configuration, const PrepareOptions& options) {
  if (!clientClass(options.Platform)) return base::fail(errors::invalidParameters);
  YamlNode& root = configuration;

  // One pass over the top level, however many keys a subscription has.
  root.eraseIf([](const base::YamlEntry& entry) {
    const std::string_view key = entry.key().text();
    return std::find(removedKeys.begin(), removedKeys.end(), key) != removedKeys.end() ||
           std::find(removedInbounds.begin(), removedInbounds.end(), key) != removedInbounds.end();
  });
  if (YamlNode* dns = root.find("dns"); dns && dns->isMap()) dns->erase("listen");
  // The core runs elevated: its NTP client may keep time for itself, but a subscription must
  // not make it set the machine's clock.
  if (YamlNode* ntp = root.find("ntp"); ntp && ntp->isMap())
    ntp->set("write-to-system", YamlNode::boolean(false));

  root.set("mode", YamlNode::string("rule"));
  root.set("allow-lan", YamlNode::boolean(false));
  root.set("log-level", YamlNode::string(options.CoreLog ? "info" : "silent"));
  YamlNode profile = YamlNode::map();
  profile.set("store-selected", YamlNode::boolean(false));
  profile.set("store-fake-ip", YamlNode::boolean(false));
  root.set("profile", std::move(profile));

  YamlNode tun = YamlNode::map();
  tun.set("enable", YamlNode::boolean(true));
  tun.set("auto-redirect", YamlNode::boolean(false));
  tun.set("dns-hijack", stringList({"any:53", "tcp://any:53"}));
  tun.set("mtu", YamlNode::integer(1500));

  if (options.Platform == "windows") {
    if (!userPort(options.ControllerPort) || !validSecret(options.Secret))
      return base::fail(errors::invalidParameters);
    root.set("external-controller",
             YamlNode::string("127.0.0.1:" + std::to_string(options.ControllerPort)));
    root.set("secret", YamlNode::string(std::string(options.Secret)));

    // Traffic to the subscription server stays outside the tunnel. `parse` guarantees a list;
    // the direct rules go in front of it in place, so a long list is never held twice.
    std::vector<YamlNode> direct;
    for (std::string_view host : serviceHosts) direct.push_back(YamlNode::string(directRule(host)));
    YamlNode* rules = root.find("rules");
    if (!rules) rules = &root.set("rules", YamlNode::sequence());
    rules->insert(0, std::move(direct));

    if (options.MixedPort != 0) {
      if (!userPort(options.MixedPort) || options.MixedPort == options.ControllerPort)
        return base::fail(errors::invalidParameters);
      root.set("mixed-port", YamlNode::integer(options.MixedPort));
      root.set("bind-address", YamlNode::string("127.0.0.1"));
    }

    bool on = !options.TunDisabled;
    tun.set("device", YamlNode::string("Ferrowind"));
    tun.set("stack", YamlNode::string("mixed"));
    tun.set("enable", YamlNode::boolean(on));
    tun.set("auto-route", YamlNode::boolean(on));
    tun.set("auto-detect-interface", YamlNode::boolean(on));
    tun.set("strict-route", YamlNode::boolean(on));

    if (YamlNode* own = root.find("tun"); own && own->isMap()) {
      YamlNode* exclusions = own->find("route-exclude-address");
      if (exclusions && exclusions->isSequence() && !exclusions->empty()) {
        for (const YamlNode& entry : exclusions->items())
          if (!validExclusion(entry)) return base::fail(errors::incompleteConfiguration);
        tun.set("route-exclude-address", std::move(*exclusions));
      }
    }
  } else {
    if (options.FileDescriptor < 3 || options.MixedPort != 0 || options.TunDisabled)
      return base::fail(errors::invalidParameters);
    tun.set("stack", YamlNode::string("gvisor"));
    tun.set("auto-route", YamlNode::boolean(false));
    tun.set("auto-detect-interface", YamlNode::boolean(false));
    tun.set("inet6-address", stringList({"fdfe:dcba:9876::1/126"}));
    tun.set("file-descriptor", YamlNode::integer(options.FileDescriptor));
  }
  root.set("tun", std::move(tun));
  return configuration;
}

}  // namespace profile
