// The controller client and routing: every call to the core's REST controller, readiness,
// routing changes with rollback, reload, and the proxy groups.
#include <algorithm>

#include "base/scope_guard.h"
#include "base/text.h"
#include "base/url.h"
#include "engine/engine.h"
#include "state/system_proxy.h"

namespace engine {

namespace {

using base::Error;
using base::fail;
using base::Json;
using base::Result;

constexpr std::string_view selectorType = "Selector";

// A member that must be an object when present (null counts as absent).
Result<const Json*> objectMember(const Json& object, std::string_view name) {
  const Json* m = base::findMember(object, name);
  if (!m || m->is_null()) return nullptr;
  if (!m->is_object()) return fail(typeError("a non-object into field " + base::quote(name)));
  return m;
}

Error readStrings(const Json& object, std::string_view name, std::vector<std::string>& out) {
  const Json* m = base::findMember(object, name);
  if (!m || m->is_null()) return {};
  if (!m->is_array()) return typeError("a non-array into field " + base::quote(name));
  out.clear();
  for (const Json& item : *m) {
    if (!item.is_string()) return typeError("a non-string into an item of " + base::quote(name));
    out.push_back(item.get<std::string>());
  }
  return {};
}

Error readHistory(const Json& object, std::vector<DelayRecord>& out) {
  const Json* m = base::findMember(object, "history");
  if (!m || m->is_null()) return {};
  if (!m->is_array()) return typeError("a non-array into field \"history\"");
  out.clear();
  for (const Json& item : *m) {
    DelayRecord record;
    if (!item.is_null()) {
      if (!item.is_object()) return typeError("a non-object into an item of \"history\"");
      if (Error e = base::readField(item, "delay", record.delay)) return e;
    }
    out.push_back(record);
  }
  return {};
}

// `{"payload":"<text>"}` built straight into a wiped buffer: the text holds the controller
// secret and the account's node credentials, and a growing std::string would leave copies.
base::SecretBuffer payloadBody(base::ByteView text) {
  static constexpr char hex[] = "0123456789abcdef";
  base::SecretBuffer out;
  out.reserve(text.size() + text.size() / 8 + 16);
  out.append(std::string_view(R"({"payload":")"));
  for (std::uint8_t c : text) {
    switch (c) {
      case '"':
        out.append(std::string_view(R"(\")"));
        break;
      case '\\':
        out.append(std::string_view(R"(\\)"));
        break;
      case '\n':
        out.append(std::string_view(R"(\n)"));
        break;
      case '\r':
        out.append(std::string_view(R"(\r)"));
        break;
      case '\t':
        out.append(std::string_view(R"(\t)"));
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
          out.append(std::string_view(escape, sizeof escape));
        } else {
          out.append(c);
        }
    }
  }
  out.append(std::string_view(R"("})"));
  return out;
}

std::string writeOrEmpty(const Json& value) {
  auto text = base::writeJson(value);
  return text ? std::move(*text) : std::string();
}

}  // namespace

Result<EngineConfig> decodeEngineConfig(const Json& reply) {
  EngineConfig config;
  if (reply.is_null()) return config;
  if (!reply.is_object()) return fail(typeError("a non-object into the configuration"));
  if (Error e = base::readField(reply, "mode", config.mode)) return fail(e);
  if (Error e = base::readField(reply, "mixed-port", config.mixedPort)) return fail(e);
  auto tun = objectMember(reply, "tun");
  if (!tun) return fail(tun.error());
  if (*tun) {
    if (Error e = base::readField(**tun, "enable", config.tun.enable)) return fail(e);
    if (Error e = base::readField(**tun, "device", config.tun.device)) return fail(e);
  }
  return config;
}

Result<ProxySelector> decodeProxySelector(const Json& entry) {
  ProxySelector selector;
  if (entry.is_null()) return selector;
  if (!entry.is_object()) return fail(typeError("a non-object into a proxy entry"));
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"name", &selector.name},
                             {"type", &selector.type},
                             {"now", &selector.now}})
    if (Error e = base::readField(entry, name, *field)) return fail(e);
  if (Error e = readStrings(entry, "all", selector.all)) return fail(e);
  if (Error e = base::readField(entry, "hidden", selector.hidden)) return fail(e);
  if (Error e = readHistory(entry, selector.history)) return fail(e);
  return selector;
}

bool isTunUp(platform::NetworkInterfaces& interfaces, const EngineConfig& config) {
  if (!config.tun.enable || config.tun.device.empty()) return false;
  auto list = interfaces.list();
  if (!list) return false;
  for (const platform::NetworkInterface& found : *list)
    if (found.name == config.tun.device) return found.up;
  return false;
}

Error Engine::request(const base::Context& ctx, std::string_view method, std::string_view path,
                      Json* reply, base::ByteView body) {
  if (!reply) return exchange(ctx, method, path, nullptr, body);
  base::SecretBuffer text;
  if (Error e = exchange(ctx, method, path, &text, body)) return e;
  auto value = base::parseJsonPrefix(text.view());
  if (!value) return value.error();
  *reply = std::move(*value);
  return {};
}

Error Engine::exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                       const std::function<Error(net::Response&)>& read, base::ByteView body) {
  base::CancelableContext bounded{ctx, {}};
  if (!ctx.deadline()) bounded = base::Context::withTimeout(ctx, clock(), requestTimeout);
  const base::ScopeGuard release(bounded.cancel);

  net::Request call;
  call.method = std::string(method);
  call.url = base + std::string(path);
  std::string authorization = "Bearer ";
  authorization += secret.view();
  call.headers.set("Authorization", authorization);
  base::wipeAndClear(authorization);
  if (!body.empty()) call.headers.set("Content-Type", "application/json");
  call.body = base::SecretBuffer::copyOf(body);

  auto response = client->send(bounded.ctx, std::move(call));
  if (!response) return response.error();
  const base::ScopeGuard close([&] { response->body->close(); });
  if (response->status != 200 && response->status != 204) return errors::controllerRequestFailed;
  return read ? read(*response) : Error();
}

Error Engine::exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                       base::SecretBuffer* replyText, base::ByteView body) {
  if (!replyText) return exchange(ctx, method, path, std::function<Error(net::Response&)>(), body);
  return exchange(
      ctx, method, path,
      [replyText](net::Response& response) -> Error {
        net::Body& reply = *response.body;
        base::SecretBuffer& text = *replyText;
        std::uint8_t chunk[16384];
        while (text.size() < maxControllerReply) {
          auto n = reply.read(chunk, std::min(sizeof chunk, maxControllerReply - text.size()));
          if (!n) return n.error();
          if (*n == 0) break;
          text.append(base::ByteView(chunk, *n));
        }
        return {};
      },
      body);
}

Result<EngineConfig> Engine::configuration(const base::Context& ctx) {
  auto bounded = base::Context::withTimeout(ctx, clock(), requestTimeout);
  Json reply;
  Error e = request(bounded.ctx, "GET", "/configs", &reply);
  bounded.cancel();
  if (e) return fail(e);
  return decodeEngineConfig(reply);
}

bool Engine::routingReady(const base::Context& ctx, const RoutingOptions& wanted) {
  auto config = configuration(ctx);
  if (!config) return false;
  if (config->mode != effectiveMode(wanted)) return false;
  if (config->mixedPort != mixedPort) return false;
  if (config->tun.enable == wanted.tunDisabled) return false;
  if (wanted.tunDisabled) return true;
  return isTunUp(*ports_.interfaces, *config);
}

Error Engine::patchRouting(const base::Context& ctx, const RoutingOptions& wanted) {
  Json body = Json::object();
  body["mode"] = std::string(effectiveMode(wanted));
  body["tun"] = Json::object({{"enable", !wanted.tunDisabled}});
  return request(ctx, "PATCH", "/configs", nullptr, writeOrEmpty(body));
}

Error Engine::applyRouting(const base::Context& ctx, const RoutingOptions& wanted) {
  const std::string mode(effectiveMode(wanted));
  if (mode != modeRule && mode != modeGlobal && mode != modeDirect)
    return errors::invalidConnectionProfile;
  if (mode == modeGlobal && !wanted.tunDisabled && controlRoutes.empty())
    return errors::noVerifiedDirectRoute;
  auto bounded = base::Context::withTimeout(ctx, clock(), routingTimeout);
  const base::ScopeGuard release(bounded.cancel);

  std::lock_guard lock(mu);
  if (closed || bounded.ctx.done()) return errors::couldNotStartCore;
  const RoutingOptions previous = routing;
  const RoutingOptions next{mode, wanted.systemProxy, wanted.tunDisabled};

  if (mode != previous.mode || next.tunDisabled != previous.tunDisabled) {
    if (patchRouting(bounded.ctx, next) || !routingReady(bounded.ctx, next)) {
      restoreRouting(previous);
      return errors::tunnelDidNotStart;
    }
  }

  const bool proxyWork =
      next.systemProxy != previous.systemProxy ||
      (next.systemProxy && !state::systemProxyMatches(ports_.os, root, mixedPort));
  if (proxyWork) {
    if (Error e = bounded.ctx.err()) {
      restoreRouting(previous);
      return e;
    }
    Error failed = next.systemProxy ? state::enableSystemProxy(ports_.os, root, mixedPort)
                                    : state::recoverSystemProxy(ports_.os, root);
    if (failed) {
      restoreRouting(previous);
      return errors::systemProxyFailed;
    }
  }
  routing = next;
  return {};
}

void Engine::restoreRouting(const RoutingOptions& previous) {
  auto bounded = base::Context::withTimeout(base::Context::background(), clock(), cleanupTimeout);
  const bool restored = !patchRouting(bounded.ctx, previous) && routingReady(bounded.ctx, previous);
  bounded.cancel();
  // A core in neither state cannot be trusted to route: the run ends through `done`.
  if (!restored) process->kill();
}

bool Engine::configuredRouteReady(const base::Context& ctx) {
  std::lock_guard lock(mu);
  if (closed) return false;
  return routingReady(ctx, routing);
}

Error Engine::reload(const base::Context& ctx, base::ByteView configuration) {
  profile::Subscription subscription(base::SecretBuffer::copyOf(configuration));
  Error e = reload(ctx, subscription);
  subscription.wipe();
  return e;
}

Error Engine::reload(const base::Context& ctx, profile::Subscription& subscription) {
  std::lock_guard lock(mu);
  if (closed || ctx.done()) return errors::couldNotStartCore;
  // The counts first: the preparation uses the subscription's tree up.
  auto tree = subscription.takeTree();
  if (!tree) return tree.error();
  const auto counts = subscriptionCounts(*tree);
  auto prepared = prepareWindowsProfile(
      std::move(*tree), controlRoutes,
      windowsPrepareOptions(port, secret.view(), mixedPort, routing.tunDisabled));
  if (!prepared) return prepared.error();
  // A refresh's deadline also bounds the preparation of an expensive subscription.
  if (ctx.done()) {
    prepared->wipe();
    return errors::couldNotStartCore;
  }
  base::SecretBuffer body = payloadBody(*prepared);
  prepared->wipe();
  Error put = request(ctx, "PUT", "/configs?force=true", nullptr, body);
  body.wipe();
  if (put) return put;

  // The new configuration runs in rule mode.
  if (routing.mode != modeRule)
    if (Error e = patchRouting(ctx, routing)) return e;
  if (!routingReady(ctx, routing)) return errors::tunnelDidNotStart;

  // The user's lines again; a member that left its group is forgotten.
  if (auto groups = selectors(ctx)) {
    for (const ProxySelector& group : *groups) {
      auto choice = choices.find(group.name);
      if (choice == choices.end()) continue;
      if (std::find(group.all.begin(), group.all.end(), choice->second) == group.all.end())
        choices.erase(choice);
      else if (choice->second != group.now)
        (void)putProxy(ctx, group.name, choice->second);
    }
  }
  recordCounts(counts);
  return {};
}

Result<std::vector<ProxySelector>> Engine::selectors(const base::Context& ctx) {
  Json reply;
  if (Error e = request(ctx, "GET", "/proxies", &reply)) return fail(e);
  std::map<std::string, ProxySelector> entries;
  if (!reply.is_null()) {
    if (!reply.is_object()) return fail(typeError("a non-object into the proxies reply"));
    auto proxies = objectMember(reply, "proxies");
    if (!proxies) return fail(proxies.error());
    if (*proxies)
      for (auto it = (*proxies)->cbegin(); it != (*proxies)->cend(); ++it) {
        auto entry = decodeProxySelector(*it);
        if (!entry) return fail(entry.error());
        entries[it.key()] = std::move(*entry);
      }
  }
  std::vector<ProxySelector> out;
  for (const auto& [key, entry] : entries) {
    if (entry.type != selectorType || entry.all.empty()) continue;
    if (entry.hidden && key != globalGroup) continue;
    if (key == globalGroup && entry.all.size() == 1) continue;
    ProxySelector kept = entry;
    kept.name = key;
    kept.delay = 0;
    if (auto current = entries.find(entry.now);
        current != entries.end() && !current->second.history.empty())
      kept.delay = current->second.history.back().delay;
    out.push_back(std::move(kept));
  }
  std::sort(out.begin(), out.end(),
            [](const ProxySelector& a, const ProxySelector& b) { return a.name < b.name; });
  return out;
}

Error Engine::putProxy(const base::Context& ctx, std::string_view group, std::string_view member) {
  Json body = Json::object({{"name", std::string(member)}});
  return request(ctx, "PUT", "/proxies/" + base::pathEscape(group), nullptr, writeOrEmpty(body));
}

Error Engine::selectProxy(const base::Context& ctx, std::string_view group,
                          std::string_view member) {
  auto bounded = base::Context::withTimeout(ctx, clock(), selectionTimeout);
  const base::ScopeGuard release(bounded.cancel);

  std::lock_guard lock(mu);
  if (closed) return errors::couldNotStartCore;
  auto groups = selectors(bounded.ctx);
  if (!groups) return groups.error();
  const bool offered = std::any_of(groups->begin(), groups->end(), [&](const ProxySelector& g) {
    return g.name == group && std::find(g.all.begin(), g.all.end(), member) != g.all.end();
  });
  if (!offered) return errors::invalidConnectionProfile;
  if (Error e = putProxy(bounded.ctx, group, member)) return e;
  Json reply;
  if (request(bounded.ctx, "GET", "/proxies/" + base::pathEscape(group), &reply))
    return errors::couldNotStartCore;
  auto now = decodeProxySelector(reply);
  if (!now || now->now != member) return errors::couldNotStartCore;
  choices[std::string(group)] = std::string(member);
  return {};
}

}  // namespace engine
