/*
 * Holds the state of one configuration and answers controller calls and new connections from it. A
 * reload goes through load(), which rebuilds the entries, index and rules and forgets selections
 * and delay histories. route() picks a target by mode or rule and follows the selections down to
 * an outbound; the delay test writes the histories that the proxy replies show. One mutex guards
 * what a reload can change, while slow work such as probing and rule matching runs without it, on
 * copies or shared pointers. The constructor leaves TUN off for start() to bring up.
 */
#include "core-double/core.h"

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "core-double/connections.h"
#include "core-double/util.h"

namespace coredouble {
namespace {

// A value that cannot be written becomes a 500 with a ready-made body, so the fallback needs no
// second trip through the writer.
Reply jsonReply(int status, const base::Json& value) {
  auto text = base::writeJson(value);
  if (!text) return {500, R"({"message":"reply could not be written"})"};
  return {status, *text};
}

Reply messageReply(int status, const std::string& message) {
  return jsonReply(status, base::Json{{"message", message}});
}

// The real core's fixed replies.
Reply notFound() {
  return messageReply(404, "Resource not found");
}
Reply badRequest() {
  return messageReply(400, "Body invalid");
}

// Reads to the end of the longer string, so the time taken does not show where the first
// difference is. The size check matters because missing bytes count as 0: without it "a" would
// equal "a" followed by a zero byte.
bool sameSecret(std::string_view a, std::string_view b) noexcept {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

// Group types whose reply carries "now"; entryJson() leaves the member out for others.
bool hasNow(const std::string& type) {
  return type == "Selector" || type == "URLTest" || type == "Fallback";
}

// Called with the names in builtinOutbounds. A name without its own line here is reported as
// "Pass", so a new outbound needs one.
std::string builtinType(std::string_view name) {
  if (name == "DIRECT") return "Direct";
  if (name == "REJECT") return "Reject";
  if (name == "REJECT-DROP") return "RejectDrop";
  if (name == "COMPATIBLE") return "Compatible";
  return "Pass";
}

}  // namespace

Core::Core(CoreConfig config, LogHub& log, DelayProbe probe)
    : log_(log),
      probe_(std::move(probe)),
      mixedPort_(config.mixedPort),
      controllerPort_(config.controllerPort),
      secret_(config.secret) {
  std::lock_guard lock(mu_);
  load(config);
  // start() brings TUN up as the configuration asks.
  tun_.enable = false;
  // Kept for start(). A reload does not update it, since putConfigs() hands its own value to
  // setTun().
  wantTun_ = config.tun.enable;
}

// Splits at the first space: "Bearer abc" gives the token "abc", and a header without a space is
// refused. No lock is needed because secret_ is const.
bool Core::authorized(std::string_view header) const noexcept {
  if (secret_.empty()) return true;
  auto [bearer, token, found] = base::cut(header, " ");
  return bearer == "Bearer" && found && sameSecret(token, secret_);
}

// Returns a copy, so the caller can go on using it while a reload replaces the table.
RemapTable Core::remap() const {
  std::lock_guard lock(mu_);
  return behaviour_.remap;
}

std::shared_ptr<const std::string> Core::syntheticConnections() const {
  std::lock_guard lock(mu_);
  return synthetic_;
}

void Core::load(const CoreConfig& config) {
  mode_ = config.mode;
  logLevel_ = config.logLevel;
  ipv6_ = config.ipv6;
  // The new settings come in but `enable` stays as it is in force. If TUN is off and the new
  // configuration wants it on, the setTun(true) that follows must still see a change; otherwise it
  // would return early, with no log line and no refusal.
  bool enabled = tun_.enable;
  tun_ = config.tun;
  tun_.enable = enabled;
  behaviour_ = config.behaviour;
  // Built once per load, so repeated requests get the same items. A reader that already holds the
  // pointer keeps the old text through a reload.
  synthetic_ = behaviour_.connections > 0
                   ? std::make_shared<const std::string>(
                         syntheticConnectionsJson(behaviour_.connections, wallNow()))
                   : nullptr;

  entries_.clear();
  for (std::string_view name : builtinOutbounds)
    entries_.push_back({.name = std::string(name), .type = builtinType(name), .udp = true});
  for (const ProxyNode& node : config.proxies)
    entries_.push_back({.name = node.name, .type = node.type, .udp = node.udp});
  // A configured GLOBAL group takes the place of the default one, which keeps the name from
  // appearing twice.
  bool customGlobal = false;
  for (const ProxyGroup& g : config.groups) {
    customGlobal = customGlobal || g.name == "GLOBAL";
    entries_.push_back({.name = g.name,
                        .type = g.type,
                        .udp = true,
                        .group = true,
                        .members = g.members,
                        .hidden = g.hidden,
                        .icon = g.icon,
                        .testUrl = g.testUrl});
  }
  if (!customGlobal) {
    // The core's own GLOBAL: DIRECT, REJECT, then every proxy and group in their order.
    Entry global{.name = "GLOBAL", .type = "Selector", .udp = true, .group = true};
    // DIRECT comes first and so is what GLOBAL uses until a selection is made, as nowOf() falls
    // back to the first member.
    global.members = {"DIRECT", "REJECT"};
    for (const ProxyNode& node : config.proxies) global.members.push_back(node.name);
    for (const ProxyGroup& g : config.groups) global.members.push_back(g.name);
    global.testUrl = "https://www.gstatic.com/generate_204";
    entries_.push_back(std::move(global));
  }
  // The index stores positions in entries_, so it is rebuilt once the list is complete. Were a
  // name to occur twice, the later entry would win.
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].name] = i;
  // A fresh vector instead of a change in place: a route() still matching holds the old one and
  // finishes with it.
  rules_ = std::make_shared<const std::vector<Rule>>(config.rules);
  // After a reload each group is back at its first member and each outbound counts as alive.
  selected_.clear();
  history_.clear();
}

void Core::start() {
  Behaviour behaviour;
  {
    std::lock_guard lock(mu_);
    setTun(wantTun_);
    // Copied so that the scripted lines are logged after the lock is released.
    behaviour = behaviour_;
  }
  log_.publish(LogLevel::info, "Initial configuration complete, total time: 0ms");
  logScripted(behaviour);
}

// Takes the behaviour as an argument and so needs no lock. A line with an unknown level is logged
// as info.
void Core::logScripted(const Behaviour& behaviour) {
  for (const ScriptedLog& line : behaviour.log)
    log_.publish(parseLevel(line.level).value_or(LogLevel::info), line.payload);
}

// Asking for the state already in force does nothing and logs nothing. A refusal applies to
// switching on alone and leaves TUN off. It publishes with mu_ held, so nothing reached from
// publish() may call back into a Core method that locks.
Error Core::setTun(bool enable) {
  if (enable == tun_.enable) return {};
  if (enable && behaviour_.refuseTun) {
    std::string text = "Start TUN listening error: configure tun interface: Access is denied.";
    log_.publish(LogLevel::error, text);
    return base::newError(text);
  }
  tun_.enable = enable;
  if (enable) {
    log_.publish(LogLevel::info, "[TUN] Tun adapter listening at: " + tun_.device +
                                     "([198.18.0.1/30],[]), mtu: " + std::to_string(tun_.mtu) +
                                     ", auto route: " + (tun_.autoRoute ? "true" : "false") +
                                     ", auto redir: " + (tun_.autoRedirect ? "true" : "false") +
                                     ", ip stack: " + tun_.stack);
  } else {
    log_.publish(LogLevel::info, "[TUN] Tun adapter closed");
  }
  return {};
}

Reply Core::getConfigs() const {
  std::lock_guard lock(mu_);
  // `enable` is the state in force, not the wish: after a refused start it reads false although
  // the configuration asked for true.
  base::Json tun = {{"enable", tun_.enable},
                    {"device", tun_.device},
                    {"stack", tun_.stack},
                    {"dns-hijack", tun_.dnsHijack},
                    {"auto-route", tun_.autoRoute},
                    {"auto-detect-interface", tun_.autoDetectInterface},
                    {"strict-route", tun_.strictRoute},
                    {"auto-redirect", tun_.autoRedirect},
                    {"mtu", tun_.mtu},
                    {"route-exclude-address", tun_.routeExcludeAddress},
                    {"file-descriptor", 0}};
  base::Json reply = {{"port", 0},
                      {"socks-port", 0},
                      {"redir-port", 0},
                      {"tproxy-port", 0},
                      {"mixed-port", mixedPort_},
                      {"tun", std::move(tun)},
                      {"authentication", base::Json::array()},
                      {"skip-auth-prefixes", base::Json::array()},
                      {"lan-allowed-ips", {"0.0.0.0/0", "::/0"}},
                      {"lan-disallowed-ips", base::Json::array()},
                      {"allow-lan", false},
                      {"bind-address", "127.0.0.1"},
                      {"inbound-tfo", false},
                      {"inbound-mptcp", false},
                      {"mode", mode_},
                      {"UnifiedDelay", false},
                      {"log-level", logLevel_},
                      {"ipv6", ipv6_},
                      {"interface-name", ""},
                      {"routing-mark", 0},
                      {"geodata-mode", false},
                      {"tcp-concurrent", false},
                      {"find-process-mode", "strict"},
                      {"sniffing", false}};
  return jsonReply(200, reply);
}

// Both values are read and checked before either is applied, so a malformed "tun" leaves the mode
// alone. A missing or null member means no change. A refused TUN answers 500, with the mode from
// the same request already set.
Reply Core::patchConfigs(std::string_view body) {
  auto json = base::parseJson(body);
  if (!json || !json->is_object()) return badRequest();
  std::optional<std::string> mode;
  if (const base::Json* value = base::findMember(*json, "mode"); value && !value->is_null()) {
    if (!value->is_string()) return badRequest();
    mode = normalMode(value->get<std::string>());
    if (!mode) return badRequest();
  }
  std::optional<bool> tunEnable;
  if (const base::Json* tun = base::findMember(*json, "tun"); tun && !tun->is_null()) {
    if (!tun->is_object()) return badRequest();
    if (base::findMember(*tun, "enable")) {
      bool enable = false;
      if (base::readField(*tun, "enable", enable)) return badRequest();
      tunEnable = enable;
    }
  }
  std::lock_guard lock(mu_);
  if (mode) mode_ = *mode;
  if (tunEnable)
    if (Error e = setTun(*tunEnable)) return messageReply(500, e.text());
  return {204, ""};
}

// The payload is parsed before the lock is taken, and one that does not parse answers 400 with the
// running configuration untouched.
Reply Core::putConfigs(std::string_view body) {
  auto json = base::parseJson(body);
  if (!json || !json->is_object()) return badRequest();
  std::string payload;
  if (base::readField(*json, "payload", payload) || payload.empty()) return badRequest();
  auto config = parseConfig(payload);
  if (!config) return messageReply(400, config.error().text());
  log_.publish(LogLevel::info, "Start initial configuration in progress");
  {
    std::lock_guard lock(mu_);
    load(*config);
    // Must follow load(), because the refusal setting and the device it logs come from the new
    // configuration. A refusal shows up in the log; the reply stays 204.
    setTun(config->tun.enable);
  }
  log_.publish(LogLevel::info, "Initial configuration complete, total time: 0ms");
  logScripted(config->behaviour);
  return {204, ""};
}

// The pointer leads into entries_, which load() clears, so call this with mu_ held and drop the
// result before unlocking.
const Core::Entry* Core::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// The stored selection, else the first member, for group types without a "now" too. Empty for a
// group with no members.
std::string Core::nowOf(const Entry& group) const {
  auto it = selected_.find(group.name);
  if (it != selected_.end()) return it->second;
  return group.members.empty() ? std::string() : group.members.front();
}

// Each step puts the group's current member in front: for "Proxy" set to "Auto", whose first
// member is "node", the chain grows from [Proxy] to [Auto, Proxy] to [node, Auto, Proxy]. An
// unknown name yields a chain of just itself, so the result is never empty.
std::vector<std::string> Core::chainOf(const std::string& target) const {
  std::vector<std::string> chain{target};
  std::string name = target;
  // Groups never loop (the configuration is checked), but stay bounded anyway.
  for (int depth = 0; depth < 64; ++depth) {
    const Entry* entry = find(name);
    if (!entry || !entry->group) break;
    name = nowOf(*entry);
    if (name.empty()) break;
    chain.insert(chain.begin(), name);
  }
  return chain;
}

std::string Core::entryJson(const Entry& entry) const {
  base::Json history = base::Json::array();
  bool alive = true;
  if (auto it = history_.find(entry.name); it != history_.end()) {
    for (const DelayRecord& r : it->second)
      history.push_back(base::Json{{"time", r.time}, {"delay", r.delay}});
    // The latest test decides: a delay of 0 stands for a failed one. Without a history the entry
    // counts as alive.
    if (!it->second.empty()) alive = it->second.back().delay > 0;
  }
  // Members in the order Go's encoder writes a map: by key.
  base::Json out = base::Json::object();
  out["alive"] = alive;
  if (entry.group) out["all"] = entry.members;
  out["dialer-proxy"] = "";
  if (entry.group) out["expectedStatus"] = "*";
  out["extra"] = base::Json::object();
  if (entry.group) out["fixed"] = "";
  if (entry.group) out["hidden"] = entry.hidden;
  out["history"] = std::move(history);
  if (entry.group) out["icon"] = entry.icon;
  out["id"] = "";
  out["interface"] = "";
  out["mptcp"] = false;
  out["name"] = entry.name;
  if (entry.group && hasNow(entry.type)) out["now"] = nowOf(entry);
  out["routing-mark"] = 0;
  out["smux"] = false;
  if (entry.group) out["testUrl"] = entry.testUrl;
  out["tfo"] = false;
  out["type"] = entry.type;
  out["udp"] = entry.udp;
  out["uot"] = false;
  out["xudp"] = false;
  auto text = base::writeJson(out);
  return text ? *text : "{}";
}

Reply Core::getProxies() const {
  std::lock_guard lock(mu_);
  std::vector<const Entry*> sorted;
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return a->name < b->name; });
  // The entries are already JSON text, so the object around them is joined by hand. Names still
  // pass through the writer for quoting and escaping, and the comma depends on what was written,
  // not on position, because an entry may be skipped.
  std::string body = R"({"proxies":{)";
  bool first = true;
  for (const Entry* e : sorted) {
    auto key = base::writeJson(base::Json(e->name));
    if (!key) continue;
    if (!first) body += ",";
    first = false;
    body += *key + ":" + entryJson(*e);
  }
  body += "}}";
  return {200, body};
}

Reply Core::getProxy(const std::string& name) const {
  std::lock_guard lock(mu_);
  const Entry* entry = find(name);
  if (!entry) return notFound();
  return {200, entryJson(*entry)};
}

Reply Core::putProxy(const std::string& name, std::string_view body) {
  std::lock_guard lock(mu_);
  // The name is looked up before the body is read, so an unknown proxy answers 404 even with a bad
  // body.
  const Entry* entry = find(name);
  if (!entry) return notFound();
  auto json = base::parseJson(body);
  std::string member;
  if (!json || !json->is_object() || base::readField(*json, "name", member)) return badRequest();
  if (entry->type != "Selector") return messageReply(400, "Must be a Selector");
  if (std::find(entry->members.begin(), entry->members.end(), member) == entry->members.end())
    return messageReply(400, "Selector update error: proxy not exist");
  selected_[name] = member;
  return {204, ""};
}

// Works in three phases: copy the members and behaviour under the lock, test without it, then lock
// again to record. Other calls are thus not held up for the length of a timeout.
Reply Core::groupDelay(const std::string& name, const std::string& url, const std::string& timeout,
                       const std::string& expected) {
  auto ms = base::parseInt(timeout, 32);
  auto ranges = StatusRanges::parse(expected);
  std::vector<std::string> members;
  Behaviour behaviour;
  {
    std::lock_guard lock(mu_);
    const Entry* entry = find(name);
    if (!entry || !entry->group) return notFound();
    // Checked after the lookup so that an unknown group answers 404 whatever the query holds.
    if (!ms || !ranges) return badRequest();
    members = entry->members;
    behaviour = behaviour_;
  }
  auto limit = std::chrono::milliseconds(std::max<std::int64_t>(*ms, 0));

  // Every member at once, as the core tests a group.
  std::vector<std::optional<int>> results(members.size());
  std::vector<std::thread> tests;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& member = members[i];
    // A fixed delay replaces the probe. With a timeout of 500, a fixed 300 gives 300, while 800 or
    // an entry without a value counts as a timeout. A fixed 0 becomes 1, since 0 in the history
    // means failure.
    if (auto fixed = behaviour.delays.find(member); fixed != behaviour.delays.end()) {
      if (fixed->second && *fixed->second <= limit.count())
        results[i] = std::max(1, *fixed->second);
      continue;
    }
    // Rejecting outbounds never answer.
    if (member == "REJECT" || member == "REJECT-DROP" || member == "COMPATIBLE" || member == "PASS")
      continue;
    tests.emplace_back(
        [&, i] { results[i] = probe_(url, limit, *ranges, behaviour.remap, behaviour.caFile); });
  }
  // The threads use locals of this call by reference, so all must end before it goes on.
  for (std::thread& t : tests) t.join();

  base::Json reply = base::Json::object();
  std::map<std::string, int> delays;
  {
    std::lock_guard lock(mu_);
    std::string now = rfc3339(wallNow());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (results[i]) delays[members[i]] = *results[i];
      // A reload in between drops the results of members that no longer exist.
      if (!find(members[i])) continue;
      auto& records = history_[members[i]];
      records.push_back({now, results[i].value_or(0)});
      while (records.size() > historyLimit) records.pop_front();
    }
  }
  // Comes after the recording, so a group that timed out entirely still has its failures in the
  // histories.
  if (delays.empty()) return messageReply(504, "get delay: all proxies timeout");
  for (const auto& [member, delay] : delays) reply[member] = delay;
  return jsonReply(200, reply);
}

// Takes mode and rules together under the lock, then locks again to follow the target. A reload in
// between can remove the target, in which case the chain is the target alone.
Route Core::route(Destination& dest, const ResolveFn& resolve) const {
  std::string mode;
  std::shared_ptr<const std::vector<Rule>> rules;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    rules = rules_;
  }
  Route route;
  std::string target;
  // Points into the vector that `rules` keeps alive, so it stays valid through a reload.
  const Rule* rule = nullptr;
  if (mode == "global") {
    target = "GLOBAL";
  } else if (mode == "direct") {
    target = "DIRECT";
  } else {
    // Matching may resolve a host name, so it runs without the lock.
    rule = matchRules(*rules, dest, resolve);
    target = rule ? rule->target : "DIRECT";
  }
  {
    std::lock_guard lock(mu_);
    route.chains = chainOf(target);
  }
  // The outbound that finally carries the connection, so a rule to "Proxy" is rejected when
  // "Proxy" is set to REJECT.
  const std::string& last = route.chains.front();
  route.reject = last == "REJECT" || last == "REJECT-DROP";
  if (rule) {
    route.rule = ruleTypeName(rule->kind);
    route.rulePayload = rule->payload;
    // An empty payload drops the parentheses here, while dialName below keeps its slash.
    route.logTail = " match " + route.rule +
                    (rule->payload.empty() ? "" : "(" + rule->payload + ")") + " using " +
                    chainText(route.chains);
    route.dialName = target + " (match " + route.rule + "/" + rule->payload + ")";
  } else if (mode == "rule") {
    route.logTail = " doesn't match any rule using " + last;
    route.dialName = target;
  } else {
    route.logTail = " using " + target;
    route.dialName = target;
  }
  return route;
}

}  // namespace coredouble
