/*
 * Turns YAML text into a CoreConfig, or into an error that says which key, proxy, group or rule
 * was wrong. parseConfig reads the plain settings, then tun, proxies, groups, rules and the
 * x-double- keys, and stops at the first error. The order matters because one set of names is
 * shared: it starts with the built-in outbounds, proxies and groups add to it, and a rule's target
 * must be in it. Rule text is parsed recursively, since a logic rule holds further rules as its
 * conditions. Absent and null keys take defaults, while values of the wrong kind are errors.
 */
#include "core-double/config.h"

#include <algorithm>
#include <functional>
#include <set>

#include "base/ip.h"
#include "base/text.h"

namespace coredouble {
namespace {

// Wraps the invalidConfig error, so a caller can recognise the kind of failure whatever the text
// says.
Error invalid(std::string text) {
  return Error::wrap(errors::invalidConfig, std::move(text));
}

// Reduces results of different types to plain errors, so that one loop can look through them.
// Success gives an empty Error, which tests as false.
template <class T>
Error errorOf(const Result<T>& result) {
  return result ? Error() : result.error();
}

// A scalar's text; nullopt for collections and null.
std::optional<std::string> scalarText(const base::YamlNode* node) {
  // A null node has to be excluded by name, because being a scalar alone doesn't rule it out.
  if (!node || !node->isScalar() || node->isNull()) return std::nullopt;
  return node->text();
}

// Gives the fallback for an absent or null key. A present value must be a boolean; it is never
// replaced by the fallback when it is not.
Result<bool> readBool(const base::YamlNode& map, std::string_view key, bool fallback) {
  const base::YamlNode* node = map.find(key);
  if (!node || node->isNull()) return fallback;
  if (auto value = node->asBool(); node->isBool() && value) return *value;
  return fail(invalid(std::string(key) + ": not a boolean"));
}

// Both limits are included: with 576 to 65535, 576 passes and 575 is an error. The fallback is
// returned without a range check, so a caller may pass one outside the limits.
Result<std::int64_t> readInt(const base::YamlNode& map, std::string_view key, std::int64_t fallback,
                             std::int64_t low, std::int64_t high) {
  const base::YamlNode* node = map.find(key);
  if (!node || node->isNull()) return fallback;
  auto value = node->asInt();
  if (!node->isInt() || !value || *value < low || *value > high)
    return fail(invalid(std::string(key) + ": not an integer from " + std::to_string(low) + " to " +
                        std::to_string(high)));
  return *value;
}

// Takes any scalar, so a number such as secret: 123 is read as the text "123". Lists and maps are
// errors.
Result<std::string> readText(const base::YamlNode& map, std::string_view key,
                             std::string fallback = {}) {
  const base::YamlNode* node = map.find(key);
  if (!node || node->isNull()) return fallback;
  if (!node->isScalar()) return fail(invalid(std::string(key) + ": not a scalar"));
  return node->text();
}

// An absent or null key is an empty list, but a null entry inside the list is an error, because
// scalarText has no text for it.
Result<std::vector<std::string>> readTextList(const base::YamlNode& map, std::string_view key) {
  std::vector<std::string> out;
  const base::YamlNode* node = map.find(key);
  if (!node || node->isNull()) return out;
  if (!node->isSequence()) return fail(invalid(std::string(key) + ": not a list"));
  for (const base::YamlNode& item : node->items()) {
    auto text = scalarText(&item);
    if (!text) return fail(invalid(std::string(key) + ": an entry is not a scalar"));
    out.push_back(*text);
  }
  return out;
}

// The core's names for the proxy kinds of the configuration.
std::optional<std::string> proxyKind(std::string_view type) {
  // The transparent comparison lets find take a string_view without building a string. The lookup
  // is exact, so "SS" is not known.
  static const std::map<std::string, std::string, std::less<>> kinds = {{"ss", "Shadowsocks"},
                                                                        {"ssr", "ShadowsocksR"},
                                                                        {"snell", "Snell"},
                                                                        {"socks5", "Socks5"},
                                                                        {"http", "Http"},
                                                                        {"vmess", "Vmess"},
                                                                        {"vless", "Vless"},
                                                                        {"trojan", "Trojan"},
                                                                        {"hysteria", "Hysteria"},
                                                                        {"hysteria2", "Hysteria2"},
                                                                        {"wireguard", "WireGuard"},
                                                                        {"tuic", "Tuic"},
                                                                        {"ssh", "Ssh"},
                                                                        {"mieru", "Mieru"},
                                                                        {"anytls", "AnyTLS"},
                                                                        {"direct", "Direct"},
                                                                        {"dns", "Dns"}};
  auto it = kinds.find(type);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> groupKind(std::string_view type) {
  // These are also the only group types accepted: a type that isn't listed here makes readGroups
  // fail.
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"select", "Selector"},
      {"url-test", "URLTest"},
      {"fallback", "Fallback"},
      {"load-balance", "LoadBalance"},
      {"relay", "Relay"}};
  auto it = kinds.find(type);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

// Compares in upper case only; parseRuleBody has converted the kind before it asks.
bool isLogicKind(std::string_view kind) {
  return kind == "AND" || kind == "OR" || kind == "NOT";
}

// The end of the parenthesised text that starts at text[0] == '(' (one past its ')'), or npos.
std::size_t closingParen(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    // For "(A,(b)),x" the inner ')' brings the depth back to 1 and the outer one to 0, so the
    // result is 7. Text that never returns to depth 0 ends in npos.
    if (text[i] == ')' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// Declared ahead because parseConditions and parseRuleBody call each other.
Result<Rule> parseRuleBody(std::string_view line, bool withTarget);

// "((A,x),(B,y))": the conditions of a logic rule.
Result<std::vector<Rule>> parseConditions(std::string_view payload) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')')
    return fail(invalid("logic rule payload " + base::quote(payload) + " is not in parentheses"));
  // Removes the outer pair, so "((A,x),(B,y))" leaves "(A,x),(B,y)" for the loop.
  std::string_view inner = payload.substr(1, payload.size() - 2);
  std::vector<Rule> out;
  while (!inner.empty()) {
    inner = base::trimSpace(inner);
    if (inner.empty() || inner.front() != '(')
      return fail(invalid("logic rule payload " + base::quote(payload) + " is malformed"));
    // Looks for the matching parenthesis and not for a comma, because a condition contains commas
    // and may be a logic rule itself.
    std::size_t end = closingParen(inner);
    if (end == std::string_view::npos)
      return fail(invalid("logic rule payload " + base::quote(payload) + " is not closed"));
    // With "(A,x),(B,y)" end is 5, and the three characters from index 1 are "A,x". A condition
    // has no target, so none is asked for.
    auto condition = parseRuleBody(inner.substr(1, end - 2), false);
    if (!condition) return fail(condition.error());
    out.push_back(std::move(*condition));
    // What follows a condition must be a comma or nothing. Each round removes at least one pair of
    // parentheses, so the loop ends.
    inner = base::trimSpace(inner.substr(end));
    if (!inner.empty()) {
      if (inner.front() != ',')
        return fail(invalid("logic rule payload " + base::quote(payload) + " is malformed"));
      inner.remove_prefix(1);
    }
  }
  // Reached for "()", whose inside is empty and never enters the loop.
  if (out.empty()) return fail(invalid("logic rule without conditions"));
  return out;
}

// Splits "DOMAIN,a.b,T,no-resolve" into the kind DOMAIN, the payload a.b, the target T and a flag.
// The branches below differ only in how they find the payload; each leaves the remaining parts in
// params, from which the target and the flag are then taken.
Result<Rule> parseRuleBody(std::string_view line, bool withTarget) {
  Rule rule;
  auto [kind, rest, found] = base::cut(base::trimSpace(line), ",");
  // Kinds are accepted in any case and stored in upper case, which the comparisons below depend
  // on.
  rule.kind = base::toUpperAscii(base::trimSpace(kind));
  if (rule.kind.empty()) return fail(invalid("rule " + base::quote(line) + " has no kind"));
  rest = base::trimSpace(rest);
  std::vector<std::string_view> params;
  // MATCH has no payload, so in "MATCH,T" the first part is already the target. As a nested
  // condition it has neither.
  if (rule.kind == "MATCH") {
    if (withTarget) params = base::split(rest, ",");
  } else if (isLogicKind(rule.kind)) {
    // The payload of a logic rule has commas of its own, so splitting at commas would tear it
    // apart. It ends at its matching parenthesis instead.
    std::size_t end =
        rest.empty() || rest.front() != '(' ? std::string_view::npos : closingParen(rest);
    if (end == std::string_view::npos)
      return fail(invalid("rule " + base::quote(line) + " has a malformed payload"));
    // The text is kept with its outer parentheses, beside the parsed conditions.
    rule.payload = std::string(rest.substr(0, end));
    auto conditions = parseConditions(rule.payload);
    if (!conditions) return fail(conditions.error());
    rule.conditions = std::move(*conditions);
    // For "AND,((A,x)),T" this is ",T". The comma is required, so text directly behind the
    // parenthesis is an error.
    std::string_view after = base::trimSpace(rest.substr(end));
    if (!after.empty()) {
      if (after.front() != ',')
        return fail(invalid("rule " + base::quote(line) + " has a malformed payload"));
      params = base::split(after.substr(1), ",");
    }
  } else {
    // Covers both "DOMAIN" without a comma and "DOMAIN," with nothing after it.
    if (!found || rest.empty())
      return fail(invalid("rule " + base::quote(line) + " has no payload"));
    params = base::split(rest, ",");
    rule.payload = std::string(base::trimSpace(params.front()));
    // The payload is removed, so that the target is at the front of params in all three branches.
    params.erase(params.begin());
  }
  // Only a top-level rule has a target. The blank check also rejects "DOMAIN,a.b, ,x", where the
  // part is there but empty.
  if (withTarget) {
    if (params.empty() || base::trimSpace(params.front()).empty())
      return fail(invalid("rule " + base::quote(line) + " has no target"));
    rule.target = std::string(base::trimSpace(params.front()));
    params.erase(params.begin());
  }
  // Of the remaining parts only no-resolve has an effect; other words are passed over without an
  // error.
  for (std::string_view param : params)
    if (base::trimSpace(param) == "no-resolve") rule.noResolve = true;
  return rule;
}

// Reads the optional tun section. An absent or null one leaves tun with the values it came with.
Error readTun(const base::YamlNode& root, TunConfig& tun) {
  const base::YamlNode* node = root.find("tun");
  if (!node || node->isNull()) return {};
  if (!node->isMap()) return invalid("tun: not a map");
  auto enable = readBool(*node, "enable", false);
  auto device = readText(*node, "device");
  auto stack = readText(*node, "stack", "gvisor");
  auto autoRoute = readBool(*node, "auto-route", false);
  auto detect = readBool(*node, "auto-detect-interface", false);
  auto strict = readBool(*node, "strict-route", false);
  auto redirect = readBool(*node, "auto-redirect", false);
  // The limits also guarantee that the later cast to int can't lose anything.
  auto mtu = readInt(*node, "mtu", 9000, 576, 65535);
  auto hijack = readTextList(*node, "dns-hijack");
  auto exclude = readTextList(*node, "route-exclude-address");
  // All keys are read first and then checked in this order, so with several bad keys the first one
  // listed here is reported. The values below may be dereferenced only after this loop.
  for (const Error& e :
       {errorOf(enable), errorOf(device), errorOf(stack), errorOf(autoRoute), errorOf(detect),
        errorOf(strict), errorOf(redirect), errorOf(mtu), errorOf(hijack), errorOf(exclude)})
    if (e) return e;
  // Maps the accepted names to the spelling that is stored: "GVISOR" and "gvisor" both become
  // "gVisor".
  static const std::map<std::string, std::string, std::less<>> stacks = {
      {"gvisor", "gVisor"}, {"system", "System"}, {"mixed", "Mixed"}};
  auto known = stacks.find(base::toLowerAscii(*stack));
  if (known == stacks.end()) return invalid("tun: unknown stack " + base::quote(*stack));
  // The prefixes are parsed only to check them; the text itself is what is kept.
  for (const std::string& prefix : *exclude)
    if (!base::parsePrefix(prefix)) return invalid("tun: invalid route-exclude-address " + prefix);
  // Assigned in one go after all the checks, so an error leaves tun unchanged.
  tun = {.enable = *enable,
         .device = *device,
         .stack = known->second,
         .autoRoute = *autoRoute,
         .autoDetectInterface = *detect,
         .strictRoute = *strict,
         .autoRedirect = *redirect,
         .mtu = static_cast<int>(*mtu),
         .dnsHijack = *hijack,
         .routeExcludeAddress = *exclude};
  return {};
}

// Adds each proxy to config and its name to names. Only name, type and udp are read; other keys of
// an entry are not looked at.
Error readProxies(const base::YamlNode& root, CoreConfig& config, std::set<std::string>& names) {
  const base::YamlNode* list = root.find("proxies");
  if (!list || list->isNull()) return {};
  if (!list->isSequence()) return invalid("proxies: not a list");
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    const base::YamlNode& item = list->items()[i];
    // The index counts from 0 and identifies an entry that may not have a usable name.
    std::string where = "proxy " + std::to_string(i) + ": ";
    if (!item.isMap()) return invalid(where + "not a map");
    auto name = scalarText(item.find("name"));
    if (!name || name->empty()) return invalid(where + "missing name");
    auto type = scalarText(item.find("type"));
    if (!type) return invalid(where + "missing type");
    auto kind = proxyKind(*type);
    if (!kind) return invalid(where + "unsupport proxy type: " + *type);
    auto udp = readBool(item, "udp", false);
    if (!udp) return Error::wrap(udp.error(), where + udp.error().text());
    // names already holds the built-in outbounds, so a proxy that takes one of their names is
    // refused just like a repeated one.
    if (!names.insert(*name).second) return invalid("proxy " + *name + " is the duplicate name");
    config.proxies.push_back({.name = *name, .type = *kind, .udp = *udp});
  }
  return {};
}

// Goes through the list twice: the first pass collects and checks all names, the second reads the
// groups. A group may therefore name one that comes later in the list. Loops are looked for at the
// end, when all members are known.
Error readGroups(const base::YamlNode& root, CoreConfig& config, std::set<std::string>& names) {
  const base::YamlNode* list = root.find("proxy-groups");
  if (!list || list->isNull()) return {};
  if (!list->isSequence()) return invalid("proxy-groups: not a list");
  std::set<std::string> groupNames;
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    const base::YamlNode& item = list->items()[i];
    // An entry that isn't a map has no name to look up and is reported as missing one.
    auto name = item.isMap() ? scalarText(item.find("name")) : std::nullopt;
    if (!name || name->empty())
      return invalid("proxy group " + std::to_string(i) + ": missing name");
    // The group names stay in a set of their own here, and must differ from the proxies and
    // built-in outbounds as well as from each other.
    if (names.contains(*name) || !groupNames.insert(*name).second)
      return invalid("proxy group " + *name + ": the duplicate name");
  }
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    const base::YamlNode& item = list->items()[i];
    std::string where = "proxy group[" + std::to_string(i) + "]: ";
    ProxyGroup group;
    // The first pass returns unless each entry is a map with a name, so find can't give null here.
    group.name = item.find("name")->text();
    auto type = scalarText(item.find("type"));
    auto kind = type ? groupKind(*type) : std::nullopt;
    if (!kind) return invalid(where + "format error: unsupported group type " + type.value_or(""));
    group.type = *kind;
    auto members = readTextList(item, "proxies");
    auto hidden = readBool(item, "hidden", false);
    auto icon = readText(item, "icon");
    auto url = readText(item, "url", "https://www.gstatic.com/generate_204");
    auto includeAll = readBool(item, "include-all", false);
    auto includeProxies = readBool(item, "include-all-proxies", false);
    for (const Error& e : {errorOf(members), errorOf(hidden), errorOf(icon), errorOf(url),
                           errorOf(includeAll), errorOf(includeProxies)})
      if (e) return Error::wrap(e, where + e.text());
    group.members = *members;
    // Both flags do the same: the configured proxies that aren't listed yet are added in their own
    // order. With nodes a and b and a listed b, the members become b, a. Built-in outbounds and
    // groups are not added.
    if (*includeAll || *includeProxies)
      for (const ProxyNode& node : config.proxies)
        if (std::find(group.members.begin(), group.members.end(), node.name) == group.members.end())
          group.members.push_back(node.name);
    // Group names aren't in names yet, so both sets have to be asked.
    for (const std::string& member : group.members)
      if (!names.contains(member) && !groupNames.contains(member))
        return invalid(where + "'" + member + "' not found");
    // Checked after the include flags were applied, so a group without a list passes if they
    // brought in at least one proxy.
    if (group.members.empty()) return invalid(where + "`use` or `proxies` missing");
    group.hidden = *hidden;
    group.icon = *icon;
    group.testUrl = *url;
    config.groups.push_back(std::move(group));
  }

  // Groups may name groups, but never in a loop.
  std::map<std::string, const ProxyGroup*> byName;
  // The pointers lead into config.groups, so that vector must not change while byName is in use.
  for (const ProxyGroup& g : config.groups) byName[g.name] = &g;
  std::map<std::string, int> state;  // 1 visiting, 2 done
  // Walks depth first from one group through its members and returns true when it meets a group
  // that is still being visited. It is a std::function because a lambda can't call itself by its
  // own name.
  std::function<bool(const std::string&)> loops = [&](const std::string& name) {
    // A member that is no group is a proxy or a built-in outbound, which leads nowhere further.
    auto it = byName.find(name);
    if (it == byName.end() || state[name] == 2) return false;
    // With A naming B and B naming A, the walk marks A and B as visiting and then arrives at A
    // again.
    if (state[name] == 1) return true;
    state[name] = 1;
    for (const std::string& member : it->second->members)
      if (loops(member)) return true;
    // Marks the group as finished, so a group shared by two others is walked once and not taken
    // for a loop.
    state[name] = 2;
    return false;
  };
  // Each group is a starting point, since not all of them can be reached from the first. The name
  // in the error is where the walk began: if A names B, and B and C name each other, A is
  // reported.
  for (const ProxyGroup& g : config.groups)
    if (loops(g.name)) return invalid("loop is detected in ProxyGroup " + base::quote(g.name));
  // The group names join the shared set only now, ready for readRules to look up targets.
  for (const ProxyGroup& g : config.groups) names.insert(g.name);
  return {};
}

// Parses the rules in list order and needs the complete set of names, so it must run after the
// proxies and groups. Conditions inside a logic rule have no target, so only the outer rule's is
// looked up.
Error readRules(const base::YamlNode& root, CoreConfig& config,
                const std::set<std::string>& names) {
  const base::YamlNode* list = root.find("rules");
  if (!list || list->isNull()) return {};
  if (!list->isSequence()) return invalid("rules: not a list");
  for (std::size_t i = 0; i < list->items().size(); ++i) {
    auto line = scalarText(&list->items()[i]);
    std::string where = "rules[" + std::to_string(i) + "] ";
    if (!line) return invalid(where + "is not a text");
    auto rule = parseRule(*line);
    // The parser's error is kept inside, with the rule's index and text added in front.
    if (!rule)
      return Error::wrap(rule.error(), where + "[" + *line + "] error: " + rule.error().text());
    if (!names.contains(rule->target))
      return invalid(where + "[" + *line + "] error: proxy [" + rule->target + "] not found");
    config.rules.push_back(std::move(*rule));
  }
  return {};
}

Error readBehaviour(const base::YamlNode& root, Behaviour& behaviour) {
  static const std::set<std::string, std::less<>> known = {"x-double-startup-delay-ms",
                                                           "x-double-exit-during-startup",
                                                           "x-double-refuse-tun",
                                                           "x-double-delays",
                                                           "x-double-remap",
                                                           "x-double-log",
                                                           "x-double-ca-file",
                                                           "x-double-connections"};
  // A misspelt key with the prefix is an error, so a script can't silently have no effect. Keys
  // without the prefix are left alone. A new x-double- key has to be added to the set above as
  // well as read below.
  for (const base::YamlEntry& entry : root.entries()) {
    const std::string& key = entry.key().text();
    if (key.starts_with("x-double-") && !known.contains(key))
      return invalid("unknown behaviour key " + key);
  }
  auto delay = readInt(root, "x-double-startup-delay-ms", 0, 0, 600000);
  if (!delay) return delay.error();
  behaviour.startupDelayMs = static_cast<int>(*delay);
  // Asks whether the key is there at all, because 0 is a valid exit code and can't stand for "not
  // set". A key with a null value therefore gives the code 0.
  if (root.find("x-double-exit-during-startup")) {
    auto code = readInt(root, "x-double-exit-during-startup", 0, 0, 255);
    if (!code) return code.error();
    behaviour.exitDuringStartup = static_cast<int>(*code);
  }
  auto refuse = readBool(root, "x-double-refuse-tun", false);
  if (!refuse) return refuse.error();
  behaviour.refuseTun = *refuse;
  auto caFile = readText(root, "x-double-ca-file");
  if (!caFile) return caFile.error();
  behaviour.caFile = *caFile;
  auto connections = readInt(root, "x-double-connections", 0, 0, maxSyntheticConnections);
  if (!connections) return connections.error();
  behaviour.connections = static_cast<int>(*connections);

  if (const base::YamlNode* delays = root.find("x-double-delays"); delays && !delays->isNull()) {
    if (!delays->isMap()) return invalid("x-double-delays: not a map");
    for (const base::YamlEntry& entry : delays->entries()) {
      const base::YamlNode& value = entry.value();
      // An empty optional records that the delay test is to fail, which differs from a name that
      // has no entry at all.
      if (value.isString("fail")) {
        behaviour.delays[entry.key().text()] = std::nullopt;
        continue;
      }
      // Anything that isn't an integer becomes -1, so the range check below rejects it together
      // with negative numbers.
      std::int64_t ms = value.isInt() ? value.asInt().value_or(-1) : -1;
      if (ms < 0 || ms > 65535)
        return invalid("x-double-delays: " + entry.key().text() + " is neither a delay nor fail");
      behaviour.delays[entry.key().text()] = static_cast<int>(ms);
    }
  }

  if (const base::YamlNode* remap = root.find("x-double-remap"); remap && !remap->isNull()) {
    if (!remap->isMap()) return invalid("x-double-remap: not a map");
    for (const base::YamlEntry& entry : remap->entries()) {
      const std::string& key = entry.key().text();
      auto hostPort = base::splitHostPort(key);
      // Without a valid host and port there is no text to parse. The empty result is only a
      // placeholder, since the check below looks at hostPort first.
      auto port = hostPort ? base::parseUint(hostPort->port, 16) : base::Result<std::uint64_t>();
      // A value that isn't an integer becomes 0, which the port range below refuses.
      std::int64_t to = entry.value().isInt() ? entry.value().asInt().value_or(0) : 0;
      if (!hostPort || hostPort->host.empty() || !port || *port == 0)
        return invalid("x-double-remap: " + base::quote(key) + " is not host:port");
      if (to < 1 || to > 65535)
        return invalid("x-double-remap: " + key + " does not map to a port");
      // The key is put together again from the lower-case host and the parsed port, so
      // "Example.COM:443" is stored as "example.com:443". A lookup has to use the same form.
      behaviour.remap[base::toLowerAscii(hostPort->host) + ":" + std::to_string(*port)] =
          static_cast<std::uint16_t>(to);
    }
  }

  if (const base::YamlNode* log = root.find("x-double-log"); log && !log->isNull()) {
    if (!log->isSequence()) return invalid("x-double-log: not a list");
    for (const base::YamlNode& item : log->items()) {
      // A plain text entry has no place for a level, so it keeps "info".
      ScriptedLog line{.level = "info"};
      if (item.isScalar() && !item.isNull()) {
        line.payload = item.text();
      } else if (item.isMap()) {
        // A map gives both parts. Without a type it is "info" too, and without a payload the text
        // is empty.
        auto level = readText(item, "type", "info");
        auto payload = readText(item, "payload");
        if (!level || !payload) return invalid("x-double-log: an entry is malformed");
        line.level = *level;
        line.payload = *payload;
      } else {
        return invalid("x-double-log: an entry is neither a text nor a map");
      }
      // The level must match in exact lower case; "Info" is an error.
      if (line.level != "debug" && line.level != "info" && line.level != "warning" &&
          line.level != "error")
        return invalid("x-double-log: unknown level " + base::quote(line.level));
      behaviour.log.push_back(std::move(line));
    }
  }
  return {};
}

}  // namespace

// A rule on its own always needs a target, unlike the conditions inside a logic rule.
Result<Rule> parseRule(std::string_view line) {
  return parseRuleBody(line, true);
}

std::optional<std::string> normalMode(std::string_view mode) {
  // Accepts any case and returns the lower-case form, so "Global" becomes "global". Other words
  // give nullopt.
  std::string lower = base::toLowerAscii(mode);
  if (lower == "rule" || lower == "global" || lower == "direct") return lower;
  return std::nullopt;
}

// Each step returns on its first error, so a caller gets either a complete configuration or an
// error and never a partly filled one.
Result<CoreConfig> parseConfig(std::string_view yaml) {
  auto root = base::parseYamlMap(yaml);
  // The YAML parser's own message is kept, but under the invalidConfig error like the other
  // failures.
  if (!root) return fail(invalid(root.error().text()));
  CoreConfig config;

  auto mode = readText(*root, "mode", "rule");
  if (!mode) return fail(mode.error());
  auto normal = normalMode(*mode);
  if (!normal) return fail(invalid("mode: unknown mode " + base::quote(*mode)));
  config.mode = *normal;

  // Any text is taken as the level; unlike the mode, it isn't compared with a list.
  auto level = readText(*root, "log-level", "info");
  if (!level) return fail(level.error());
  config.logLevel = *level;

  // The limits match 16 bits, so the cast below keeps the value. Without the key the port is 0.
  auto mixed = readInt(*root, "mixed-port", 0, 0, 65535);
  if (!mixed) return fail(mixed.error());
  config.mixedPort = static_cast<std::uint16_t>(*mixed);

  auto ipv6 = readBool(*root, "ipv6", false);
  if (!ipv6) return fail(ipv6.error());
  config.ipv6 = *ipv6;

  auto controller = readText(*root, "external-controller");
  if (!controller) return fail(controller.error());
  // An absent or empty address leaves controllerPort as it was initialised.
  if (!controller->empty()) {
    auto hostPort = base::splitHostPort(*controller);
    auto port = hostPort ? base::parseUint(hostPort->port, 16) : base::Result<std::uint64_t>();
    if (!hostPort || !port || *port == 0)
      return fail(
          invalid("external-controller: " + base::quote(*controller) + " is not host:port"));
    // The stand-in listens on loopback only.
    if (hostPort->host != "127.0.0.1" && hostPort->host != "localhost")
      return fail(invalid("external-controller: " + *controller + " is not on 127.0.0.1"));
    // Only the port is stored, because the host has just been limited to loopback.
    config.controllerPort = static_cast<std::uint16_t>(*port);
  }
  auto secret = readText(*root, "secret");
  if (!secret) return fail(secret.error());
  config.secret = *secret;

  if (Error e = readTun(*root, config.tun)) return fail(e);

  // Seeded with the built-in outbounds, which makes them valid as group members and rule targets
  // and keeps proxies and groups from taking their names.
  std::set<std::string> names(std::begin(builtinOutbounds), std::end(builtinOutbounds));
  if (Error e = readProxies(*root, config, names)) return fail(e);
  if (Error e = readGroups(*root, config, names)) return fail(e);
  // Added after the groups were read and before the rules: a rule may then use GLOBAL as its
  // target, while this entry doesn't make it a member name or a duplicate for readGroups.
  names.insert("GLOBAL");
  if (Error e = readRules(*root, config, names)) return fail(e);
  if (Error e = readBehaviour(*root, config.behaviour)) return fail(e);
  return config;
}

}  // namespace coredouble
