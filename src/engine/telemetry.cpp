// Telemetry of a running core: the log stream reader, the subscription's counts, snapshots,
// closing a live connection and the group delay test.
#include <algorithm>
#include <limits>

#include "base/scope_guard.h"
#include "base/select.h"
#include "base/waitgroup.h"
#include "base/yaml.h"
#include "engine/connections_reply.h"
#include "engine/engine.h"
#include "state/system_proxy.h"

namespace engine {

namespace {

using base::Error;
using base::fail;
using base::Json;
using base::Result;

constexpr std::string_view chainSeparator = " \u2192 ";

// Uses up `c`: the id is moved out. The remote side is shown by host name if that passes
// checkedHost, and by its address if the name is missing or refused.
ConnectionRow liveRow(LiveConnection& c) {
  ConnectionRow row;
  const std::string host = checkedHost(c.host);
  row.source = checkedEndpoint(c.sourceIp, c.sourcePort);
  row.destination = checkedEndpoint(host.empty() ? c.destinationIp : host, c.destinationPort);
  row.network = checkedLabel(c.network);
  row.rule = checkedLabel(c.rule);
  for (const std::string& label : c.chains) {
    std::string checked = checkedLabel(label);
    // A refused label is dropped together with its separator: "A", a refused one and "B" give "A →
    // B".
    if (checked.empty()) continue;
    if (!row.chain.empty()) row.chain += chainSeparator;
    row.chain += checked;
  }
  row.id = std::move(c.id);
  row.upload = c.upload;
  row.download = c.download;
  row.start = c.start;
  return row;
}

// The kept connections as rows, newest first.
std::vector<ConnectionRow> liveRows(std::vector<LiveConnection>& connections) {
  // Sorts the caller's vector in place; the rows then follow its order.
  std::sort(connections.begin(), connections.end(), startedLater);
  std::vector<ConnectionRow> rows;
  rows.reserve(connections.size());
  for (LiveConnection& c : connections) rows.push_back(liveRow(c));
  return rows;
}

// The histories are kept oldest first so that new rows go to the back; the copy is reversed for
// display. The caller must hold the history's mutex.
template <class T>
std::vector<T> newestFirst(const std::deque<T>& history) {
  return std::vector<T>(history.rbegin(), history.rend());
}

// A null reply is an empty map, and a null delay counts as 0. Otherwise one bad value, such as
// 12.5 or "12", fails the whole reply, so no partial map is returned.
Result<std::map<std::string, std::int64_t>> decodeDelays(const Json& reply) {
  std::map<std::string, std::int64_t> delays;
  if (reply.is_null()) return delays;
  if (!reply.is_object()) return fail(typeError("a non-object into the delay map"));
  for (auto it = reply.cbegin(); it != reply.cend(); ++it) {
    const Json& value = *it;
    std::int64_t delay = 0;
    // Unsigned must be tested first, because is_number_integer is true for unsigned values as
    // well. 9223372036854775807 still fits; one more would turn negative in the cast and is
    // refused.
    if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(typeError("a number out of range into a delay"));
      delay = static_cast<std::int64_t>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
      delay = value.get<std::int64_t>();
    } else if (!value.is_null()) {
      return fail(typeError("a non-integer into a delay"));
    }
    delays[it.key()] = delay;
  }
  return delays;
}

}  // namespace

WallTime Engine::wallNow() const {
  return ports_.wallNow ? ports_.wallNow() : std::chrono::system_clock::now();
}

// Body of the telemetry thread. Each time the stream ends or cannot be opened it is tried again
// after a pause, which keeps a core that refuses at once from causing a busy loop. The pause also
// ends with the context, so the destructor's join does not wait it out.
void Engine::collectTelemetry(const base::Context& ctx) {
  while (!ctx.done()) {
    readLogStream(ctx);
    base::Timer pause = clock().newTimer(logReopenDelay);
    bool ended = false;
    base::select(base::onReceive(pause.channel(), [](base::TimePoint) {}),
                 base::onDone(ctx, [&] { ended = true; }));
    if (ended) return;
  }
}

void Engine::readLogStream(const base::Context& ctx) {
  // No deadline: the stream lasts as long as the run.
  net::Request call;
  call.url = base + "/logs?level=debug";
  std::string authorization = "Bearer ";
  authorization += secret.view();
  call.headers.set("Authorization", authorization);
  // The local string holds the secret in plain text, so it is wiped and not merely released.
  base::wipeAndClear(authorization);
  auto response = client->send(ctx, std::move(call));
  if (!response) return;
  // Closes the body on every way out from here, including the status check and the returns inside
  // the loop.
  const base::ScopeGuard close([&] { response->body->close(); });
  if (response->status != 200) return;

  for (;;) {
    auto line = response->body->readLine(maxLogLine);
    // A read error, the end of the stream and a cancelled context all leave the function;
    // collectTelemetry decides whether to reopen.
    if (!line || !*line || ctx.done()) return;
    auto value = base::parseJson(**line);
    // A line that is not JSON, or has the wrong shape, costs only itself; the stream stays open. A
    // JSON null passes as an empty level and payload.
    if (!value) continue;
    std::string type, payload;
    if (!value->is_null()) {
      if (!value->is_object()) continue;
      if (base::readField(*value, "type", type) || base::readField(*value, "payload", payload))
        continue;
    }
    if (payload.size() > maxLogPayload) continue;
    // addLog locks the history's mutex itself, so it must not be held here.
    history.addLog(type, payload, wallNow());
  }
}

// Tells "nothing there" from "not a subscription". An empty document or a missing list counts as
// 0: three proxies and no rules give 3 and 0. A list of the wrong kind gives no counts at all,
// even if the other one is fine.
std::optional<SubscriptionCounts> subscriptionCounts(const base::YamlNode& tree) {
  std::int64_t counts[2] = {0, 0};
  if (!tree.isNull()) {
    if (!tree.isMap()) return std::nullopt;
    const std::string_view keys[2] = {"proxies", "rules"};
    for (int i = 0; i < 2; ++i) {
      const base::YamlNode* list = tree.find(keys[i]);
      if (!list || list->isNull()) continue;
      if (!list->isSequence()) return std::nullopt;
      counts[i] = static_cast<std::int64_t>(list->size());
    }
  }
  return SubscriptionCounts{counts[0], counts[1]};
}

void Engine::recordCounts(base::ByteView subscription) {
  auto tree = base::parseYaml(subscription.text());
  // Text that does not parse leaves the former counts in place, as does a tree without valid
  // counts.
  if (!tree) return;
  recordCounts(subscriptionCounts(*tree));
}

void Engine::recordCounts(const std::optional<SubscriptionCounts>& counts) {
  if (!counts) return;
  std::lock_guard lock(history.mu);
  history.nodes = counts->nodes;
  history.rules = counts->rules;
}

// Only a failure to read the core's configuration ends the snapshot early. If the groups or the
// connections fail, the rest is still filled in and the errors are returned beside it, so a caller
// can get both data and an error.
SnapshotResult Engine::snapshot(const base::Context& ctx) {
  SnapshotResult out;
  auto config = configuration(ctx);
  if (!config) {
    out.err = config.error();
    return out;
  }
  EngineSnapshot& s = out.snapshot;

  auto groups = selectors(ctx);
  Error groupsError;
  if (groups) {
    s.groups = std::move(*groups);
    // The global group has an effect only in global mode, so it is left out in the others.
    if (config->mode != modeGlobal)
      std::erase_if(s.groups, [](const ProxySelector& g) { return g.name == globalGroup; });
  } else {
    groupsError = groups.error();
  }

  // Read as it arrives: a busy core's reply runs to megabytes, of which 120 rows are kept.
  Error connectionsError = exchange(ctx, "GET", "/connections", [&](net::Response& r) -> Error {
    auto live = readConnectionReply(*r.body, net::contentLength(r.headers).value_or(0));
    // Leaves before any assignment, so after a failed read the totals and rows keep their initial
    // values.
    if (!live) return live.error();
    s.upload = live->uploadTotal;
    s.download = live->downloadTotal;
    s.connections = liveRows(live->connections);
    return {};
  });

  {
    // Taken only after the requests to the core are done. Held during them, it would block the log
    // reader in addLog for as long as the core takes to answer.
    std::lock_guard lock(history.mu);
    s.tun = isTunUp(*ports_.interfaces, *config);
    s.systemProxy = state::systemProxyMatches(ports_.os, root, mixedPort);
    s.recent = newestFirst(history.recent);
    s.dns = newestFirst(history.dns);
    s.logs = newestFirst(history.logs);
    s.nodes = history.nodes;
    s.rules = history.rules;
  }
  s.mode = config->mode;
  s.started = started;
  out.err = base::joinErrors({groupsError, connectionsError});
  return out;
}

Error Engine::closeConnection(const base::Context& ctx, std::string_view id) {
  // The id becomes part of the request path, so its form is checked before a request is built.
  if (!isConnectionId(id)) return errors::invalidConnectionProfile;
  return request(ctx, "DELETE", "/connections/" + std::string(id), nullptr);
}

Result<std::map<std::string, std::int64_t>> Engine::testGroup(const base::Context& ctx,
                                                              std::string_view group) {
  // One time budget covers both requests: what the group list uses up is missing from the delay
  // test.
  auto bounded = base::Context::withTimeout(ctx, clock(), groupTestTimeout);
  const base::ScopeGuard release(bounded.cancel);
  auto groups = selectors(bounded.ctx);
  if (!groups) return fail(groups.error());
  // The name must match a group the core has just reported; an unknown one is refused without
  // starting a test.
  if (std::none_of(groups->begin(), groups->end(),
                   [&](const ProxySelector& g) { return g.name == group; }))
    return fail(errors::invalidConnectionProfile);
  Json reply;
  if (Error e = request(bounded.ctx, "GET", groupDelayPath(group), &reply)) return fail(e);
  return decodeDelays(reply);
}

}  // namespace engine
