/*
 * Plays a scripted subscription service for tests over two httplib servers: serveOn answers
 * clients, controlOn lets a test change the script and inspect what happened. Both sets of
 * handlers share one State through a shared_ptr. A client request is recorded, checked for its
 * host and then answered as a subscription download, an event stream or an unlock attempt. Control
 * calls edit the links under the mutex and queue events on the open streams; each stream's content
 * provider takes them out again through next(). Every change that a waiting thread may depend on
 * is followed by a notify on the shared condition variable.
 */
#include "service.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/crypto.h"
#include "base/text.h"
#include "protocol.h"

namespace servicedouble {
namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// Upper bound for waitParam, so a control call with a huge timeoutMs holds its worker for 30
// seconds at most.
constexpr Milliseconds maxControlWait{30000};
// How often an idle stream looks whether its client went away.
constexpr Milliseconds peerCheckInterval{100};

enum class Exchange { subscription, events, unlock, other };

const char* exchangeName(Exchange e) {
  switch (e) {
    case Exchange::subscription:
      return "subscription";
    case Exchange::events:
      return "events";
    case Exchange::unlock:
      return "unlock";
    case Exchange::other:
      break;
  }
  return "other";
}

// Method and path must both fit: a POST to an events path or a GET of the unlock path counts as
// other and ends in a 404. Only the prefix is compared here, so the rest of the path is taken as
// the token later and may be empty or unknown.
Exchange classify(const httplib::Request& req) {
  if (req.method == "GET" && req.path.starts_with(protocol::subscriptionPrefix)) {
    return Exchange::subscription;
  }
  if (req.method == "GET" && req.path.starts_with(protocol::eventsPrefix)) return Exchange::events;
  if (req.method == "POST" && req.path == protocol::unlockPath) return Exchange::unlock;
  return Exchange::other;
}

// The host of a Host header without its port, in lower case.
std::string hostName(const std::string& header) {
  // A colon starts a port only if no closing bracket follows it. "Example.com:8443" gives
  // "example.com" and "[::1]:8443" gives "[::1]", while a bare "[::1]" stays whole because its
  // last colon lies inside the brackets.
  std::string_view host = header;
  if (auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return base::toLowerAscii(host);
}

// Recorded requests may hold bytes that are not UTF-8. The replace handler turns them into the
// replacement character, where the default handler would throw in the middle of a control reply.
std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void replyJson(httplib::Response& res, const Json& value) {
  res.status = 200;
  res.set_content(dumpJson(value), "application/json");
}

// A parameter that is missing and one that does not parse look the same to the caller: both give
// nullopt, so a malformed number means no condition rather than an error.
std::optional<long> numberParam(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return std::nullopt;
  auto value = base::parseInt(req.get_param_value(key), 32);
  if (!value) return std::nullopt;
  return static_cast<long>(*value);
}

// Without timeoutMs the wait is zero, which makes the control call test its condition once and
// answer. Negative values also become 0, and 45000 becomes 30000.
Milliseconds waitParam(const httplib::Request& req) {
  long ms = numberParam(req, "timeoutMs").value_or(0);
  return std::clamp(Milliseconds(ms), Milliseconds(0), maxControlWait);
}

}  // namespace

// What every handler shares. One mutex guards it all; `changed` wakes streams, delays and
// waiting control calls whenever anything happens.
struct Service::State {
  // body and revision are derived from script by makeLink and have to be replaced together with
  // it. Only the disabled flag may be changed in place, since revisionOf picks the matching
  // revision when asked.
  struct Link {
    LinkScript script;
    std::string body;      // served with 200 while enabled
    std::string revision;  // of body
  };

  // Shared by the connection's worker, which drains it in next(), and by control calls, which fill
  // or end it. Once it is in State::streams, its fields are touched only under mu.
  struct Stream {
    struct Item {
      std::string text;
      bool event = false;  // counts for closeAfterEvents and restarts the alive interval
    };
    std::string token;
    std::deque<Item> pending;
    // Revision of the last generated event queued, which may not have been written yet. Raw items
    // leave it alone.
    std::string lastRevision;
    int eventsSent = 0;
    SteadyClock::time_point lastEventAt;
    // Set from outside to make next() finish the stream; clean then decides whether the chunked
    // body is properly terminated or cut off.
    bool end = false;
    bool clean = false;
  };

  // One step of a stream: text to write, or its end.
  struct Output {
    std::string text;
    bool end = false;
    bool clean = false;
  };

  ServiceOptions options;
  std::string disabledBody;
  std::string disabledRevision;
  std::string blockedNode;

  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, Link> links;
  UnlockScript unlock;
  std::vector<std::shared_ptr<Stream>> streams;
  // Streams ever opened for each token. It never goes down and outlives both the streams and a
  // script that drops the link, so a test can tell a reconnect from a connection that stayed open.
  std::map<std::string, int> opened;
  std::vector<Json> requests;
  std::uint64_t nextSequence = 1;

  // Returns a reference into the state or the link, so the caller must hold mu and copy the value
  // before releasing it.
  const std::string& revisionOf(const Link& link) const {
    return link.script.disabled ? disabledRevision : link.revision;
  }

  // Touches no shared state, which lets apply() call it without the lock. The hash is taken before
  // the body is moved out, and it covers the padded text that is really served.
  static base::Result<Link> makeLink(LinkScript script) {
    auto body = servedBody(script.subscription);
    if (!body) return base::fail(body.error());
    Link link;
    link.revision = base::sha256Hex(*body);
    link.body = std::move(*body);
    link.script = std::move(script);
    return link;
  }

  // Sleeps for `delay` unless the service stops first; false when it stops.
  bool pause(Milliseconds delay) {
    // The lock is taken here, so callers must have released mu. Other notifications wake the wait
    // but do not shorten it, because the predicate looks only at stopping. A zero delay returns at
    // once.
    std::unique_lock lock(mu);
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  // Queues a generated event on a stream. Under mu.
  void queueEvent(Stream& stream, const Link& link, OpenItem::Kind kind,
                  std::optional<bool> withNode = std::nullopt) {
    // current becomes a concrete kind from the link's state at queueing time, so one script line
    // suits both an enabled and a disabled link.
    if (kind == OpenItem::Kind::current) {
      kind = link.script.disabled ? OpenItem::Kind::disabled : OpenItem::Kind::refresh;
    }
    const EventsScript& events = link.script.events;
    std::string revision = revisionOf(link);
    std::string profile;
    const char* name = "refresh";
    if (kind == OpenItem::Kind::alive) {
      name = "alive";
      // An alive event repeats what this stream was last told and announces nothing new. The
      // link's own revision is used only if no generated event came before, for example when the
      // opening items were all raw.
      if (!stream.lastRevision.empty()) revision = stream.lastRevision;
    } else if (kind == OpenItem::Kind::disabled) {
      name = "disabled";
      // A value given by the control call wins over the script: disabling with blockedNode false
      // sends an empty profile even if the script says true.
      if (withNode.value_or(events.blockedNode)) profile = blockedNode;
    }
    stream.lastRevision = revision;
    stream.pending.push_back({eventText(name, revision, profile, events.crlf), true});
  }

  // Queues an event on every open stream of the token. Under mu.
  void push(const std::string& token, OpenItem::Kind kind,
            std::optional<bool> withNode = std::nullopt) {
    // The link must already hold its new state, because queueEvent reads the revision and the
    // disabled flag from it.
    auto link = links.find(token);
    if (link == links.end()) return;
    for (const auto& stream : streams) {
      if (stream->token == token) queueEvent(*stream, link->second, kind, withNode);
    }
    changed.notify_all();
  }

  // Blocks until the stream has something to write or ends; also ends it once `peerGone`
  // says the client closed the connection, so that the open streams counted are the real ones.
  Output next(Stream& stream, const std::function<bool()>& peerGone) {
    std::unique_lock lock(mu);
    auto nextCheck = SteadyClock::now() + peerCheckInterval;
    for (;;) {
      // The ending checks come before the queue, so text still pending is dropped when the stream
      // is closed. With closeAfterEvents 2, two calls deliver events and the third ends the
      // stream, even if more is queued.
      if (stopping) return {.end = true};
      if (stream.end) return {.end = true, .clean = stream.clean};
      // Looked up again on every pass: the wait at the bottom releases mu, and a new script may
      // replace the map meanwhile, which would leave older references dangling. It also makes a
      // changed aliveInterval take effect on open streams.
      auto link = links.find(stream.token);
      if (link == links.end()) return {.end = true};
      const EventsScript& events = link->second.script.events;
      if (events.closeAfterEvents > 0 && stream.eventsSent >= events.closeAfterEvents) {
        return {.end = true, .clean = events.closeCleanly};
      }
      auto now = SteadyClock::now();
      if (!stream.pending.empty()) {
        Stream::Item item = std::move(stream.pending.front());
        stream.pending.pop_front();
        // Raw text neither counts towards closeAfterEvents nor postpones the next alive event. The
        // interval starts again when an event is handed out for writing, not when it is queued.
        if (item.event) {
          ++stream.eventsSent;
          stream.lastEventAt = now;
        }
        return {.text = std::move(item.text)};
      }
      // Reached only with an empty queue. peerGone runs under mu, so it must not block; the one
      // built in events() polls with a zero timeout.
      if (now >= nextCheck) {
        if (peerGone()) return {.end = true};
        nextCheck = now + peerCheckInterval;
      }
      auto wake = nextCheck;
      // Zero or less turns alive events off. A due event goes through the queue like the others,
      // and the next pass hands it out, so counting and timing stay in one place.
      if (events.aliveInterval > Milliseconds(0)) {
        auto due = stream.lastEventAt + events.aliveInterval;
        if (now >= due) {
          queueEvent(stream, link->second, OpenItem::Kind::alive);
          continue;
        }
        // Sleeps until whichever comes first: with the next check 100 ms away and an alive event
        // due in 40 ms, it wakes after 40.
        wake = std::min(wake, due);
      }
      changed.wait_until(lock, wake);
    }
  }

  // Runs when the connection is finished with its provider, and wakes control calls that wait for
  // the number of open streams to fall.
  void unregister(const std::shared_ptr<Stream>& stream) {
    {
      std::lock_guard lock(mu);
      std::erase(streams, stream);
    }
    changed.notify_all();
  }

  // This and openStreams do not lock: callers hold mu already, and the mutex is not recursive.
  int openedStreams(const std::string& token) const {
    auto it = opened.find(token);
    return it == opened.end() ? 0 : it->second;
  }

  int openStreams(const std::string& token) const {
    return static_cast<int>(std::count_if(streams.begin(), streams.end(),
                                          [&](const auto& s) { return s->token == token; }));
  }

  void record(const httplib::Request& req, Exchange exchange) {
    Json headers = Json::object();
    for (const auto& [key, value] : req.headers) {
      // httplib adds the connection's addresses as headers of its own.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      // Names are lowered and repeated headers joined in the order they are iterated, so "X-A: 1"
      // and "x-a: 2" are recorded as "x-a" with "1, 2".
      std::string name = base::toLowerAscii(key);
      if (headers.contains(name)) {
        headers[name] = headers[name].get<std::string>() + ", " + value;
      } else {
        headers[name] = value;
      }
    }
    // Splits at the first question mark only: "/a?b=1?c" gives path "/a" and query "b=1?c".
    // Without one, substr(0, npos) keeps the whole target as the path.
    std::size_t mark = req.target.find('?');
    Json rec = {{"sequence", 0},
                {"exchange", exchangeName(exchange)},
                {"method", req.method},
                {"path", req.target.substr(0, mark)},
                {"query", mark == std::string::npos ? "" : req.target.substr(mark + 1)},
                {"host", req.get_header_value("Host")},
                {"headers", std::move(headers)},
                {"body", req.body}};
    {
      // The number is assigned under the same lock as the append, so the list stays in sequence
      // order even when several workers record at once.
      std::lock_guard lock(mu);
      rec["sequence"] = nextSequence++;
      requests.push_back(std::move(rec));
    }
    changed.notify_all();
  }

  bool knownHost(const std::string& host) const {
    return std::any_of(options.hosts.begin(), options.hosts.end(),
                       [&](const std::string& h) { return base::equalFoldAscii(h, host); });
  }

  base::Error apply(Script script);
  void handle(const std::shared_ptr<State>& self, const httplib::Request& req,
              httplib::Response& res);
  void subscription(const std::string& token, httplib::Response& res);
  void events(const std::shared_ptr<State>& self, const httplib::Request& req,
              httplib::Response& res);
  void verifyUnlock(const httplib::Request& req, httplib::Response& res);
};

void Service::State::handle(const std::shared_ptr<State>& self, const httplib::Request& req,
                            httplib::Response& res) {
  // Recording comes first, so requests refused below are listed too, and the listed headers still
  // include the Accept-Encoding that is erased afterwards.
  Exchange exchange = classify(req);
  record(req, exchange);
  // The script says exactly what to send: no Range slicing, no compression (which would also
  // hold events back in the compressor).
  auto& mutableReq = const_cast<httplib::Request&>(req);
  mutableReq.ranges.clear();
  mutableReq.headers.erase("Accept-Encoding");

  if (!knownHost(hostName(req.get_header_value("Host")))) {
    reply(res, 421, "not a host of this service");
    return;
  }
  switch (exchange) {
    case Exchange::subscription:
      subscription(req.path.substr(protocol::subscriptionPrefix.size()), res);
      return;
    case Exchange::events:
      // The stream holds `self`: the state outlives it.
      events(self, req, res);
      return;
    case Exchange::unlock:
      verifyUnlock(req, res);
      return;
    case Exchange::other:
      break;
  }
  reply(res, 404, "no such exchange: " + req.method + " " + req.path);
}

void Service::State::subscription(const std::string& token, httplib::Response& res) {
  // Everything needed is copied before the lock is released, because pause() takes mu itself and
  // the link may be replaced during the delay. The answer therefore shows the link as it was when
  // the request arrived.
  std::unique_lock lock(mu);
  auto it = links.find(token);
  if (it == links.end()) {
    lock.unlock();
    reply(res, 404, "unknown subscription");
    return;
  }
  const Link& link = it->second;
  SubscriptionScript script = link.script.subscription;
  bool disabled = link.script.disabled;
  std::string body = disabled ? disabledBody : link.body;
  lock.unlock();

  if (!pause(script.headerDelay)) {
    reply(res, 503, "stopping");
    return;
  }
  // A disabled link ignores the scripted status and location and answers 200 with the disabled
  // configuration. The header delay and content type still apply.
  if (disabled) {
    res.status = 200;
    res.set_content(body, script.contentType);
    return;
  }
  res.status = script.status;
  if (!script.location.empty()) res.set_header("Location", script.location);
  if (script.status == 200) {
    res.set_content(body, script.contentType);
  } else {
    res.set_content("status " + std::to_string(script.status) + "\n", "text/plain");
  }
}

void Service::State::events(const std::shared_ptr<State>& self, const httplib::Request& req,
                            httplib::Response& res) {
  std::string token = req.path.substr(protocol::eventsPrefix.size());
  // The provider runs on the connection's own worker, so the socket stays open while it looks.
  int fd = req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1;
  // Asks without waiting whether the client has closed or half-closed its side. On a connection
  // without TLS fd is -1 and the answer is always no, so such a stream is noticed as gone only
  // when a write fails.
  auto peerGone = [fd] {
    pollfd p{fd, POLLRDHUP, 0};
    return fd >= 0 && ::poll(&p, 1, 0) > 0 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  };
  auto stream = std::make_shared<Stream>();
  std::string contentType;
  {
    // Opening items and registration share one lock. A script change thus either shows in the
    // opening events or finds the stream in the list and queues its own event; none can slip
    // between.
    std::lock_guard lock(mu);
    auto it = links.find(token);
    if (it == links.end()) {
      reply(res, 404, "unknown subscription");
      return;
    }
    const Link& link = it->second;
    const EventsScript& script = link.script.events;
    if (script.status != 200) {
      reply(res, script.status, "stream refused");
      return;
    }
    contentType = script.contentType;
    stream->token = token;
    // Starts the alive interval even for a stream with no opening event, which would otherwise be
    // measured from the clock's epoch and be due at once.
    stream->lastEventAt = SteadyClock::now();
    for (const OpenItem& item : script.open) {
      if (item.kind != OpenItem::Kind::raw) {
        queueEvent(*stream, link, item.kind);
      } else if (!item.raw.empty()) {
        stream->pending.push_back({item.raw, false});
      }
    }
    streams.push_back(stream);
    ++opened[token];
  }
  changed.notify_all();

  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // httplib calls the provider again and again, and each call writes one item. Returning false
  // aborts the connection. The last callback releases the stream however it ended, and the
  // captured pointers keep state and stream alive until then.
  res.set_chunked_content_provider(
      contentType,
      [self, stream, peerGone](std::size_t, httplib::DataSink& sink) {
        Output out = self->next(*stream, peerGone);
        if (out.end) {
          // Without the last chunk the client sees the connection cut mid-body.
          if (out.clean) sink.done();
          return out.clean;
        }
        return sink.write(out.text.data(), out.text.size());
      },
      [self, stream](bool) { self->unregister(stream); });
}

void Service::State::verifyUnlock(const httplib::Request& req, httplib::Response& res) {
  // Stricter than the check in handle(): a host known to the service but other than the unlock
  // host gets a 404.
  if (!base::equalFoldAscii(hostName(req.get_header_value("Host")), options.unlockHost)) {
    reply(res, 404, "no unlock on this host");
    return;
  }
  UnlockScript script;
  {
    std::lock_guard lock(mu);
    script = unlock;
  }
  if (!pause(script.headerDelay)) {
    reply(res, 503, "stopping");
    return;
  }
  // Keeps a missing password apart from an empty one: {"password": ""} is looked up like any
  // other, while broken JSON, a non-object or a non-string value leaves this unset and gives 400.
  std::optional<std::string> password;
  try {
    Json body = Json::parse(req.body);
    if (body.is_object() && body.contains("password") && body["password"].is_string()) {
      password = body["password"].get<std::string>();
    }
  } catch (const Json::exception&) {
  }
  if (!password) {
    reply(res, 400, "the body is not {\"password\": \"...\"}");
    return;
  }
  // The match is exact, and an unlisted password gets the default status, 401 unless the script
  // changes it.
  auto it = script.passwords.find(*password);
  int status = it == script.passwords.end() ? script.defaultStatus : it->second;
  res.status = status;
  // A 204 response must not carry a body.
  if (status != 204) res.set_content("status " + std::to_string(status) + "\n", "text/plain");
}

Service::Service(ServiceOptions options) : state_(std::make_shared<State>()) {
  // The texts for disabled links depend only on the options, so they are built once. The options
  // are moved last because the lines before still read blockedPassword.
  state_->disabledBody = disabledConfiguration(options.blockedPassword);
  state_->disabledRevision = base::sha256Hex(state_->disabledBody);
  state_->blockedNode = blockedNodeText(options.blockedPassword);
  state_->options = std::move(options);
}

// Handlers and open streams own their share of the state, so this only tells them to finish and
// does not wait for them.
Service::~Service() {
  stop();
}

base::Error Service::setScript(Script script) {
  return state_->apply(std::move(script));
}

base::Error Service::State::apply(Script script) {
  // All links are built before anything is replaced. If one fails, the error names its token and
  // the running script, its links and its streams stay as they were.
  std::map<std::string, Link> built;
  for (auto& [token, linkScript] : script.links) {
    auto link = makeLink(std::move(linkScript));
    if (!link) return base::wrapError("link " + token, link.error());
    built.emplace(token, std::move(*link));
  }
  std::lock_guard lock(mu);
  // The old links are kept until the loop is done, since each stream's event depends on how its
  // link changed.
  std::map<std::string, Link> old = std::move(links);
  links = std::move(built);
  unlock = std::move(script.unlock);
  for (const auto& stream : streams) {
    if (stream->end) continue;
    auto now = links.find(stream->token);
    auto before = old.find(stream->token);
    // A stream cannot go on if its link is gone or now refuses streams. It ends unclean, so the
    // client sees the connection cut.
    if (now == links.end() || before == old.end() || now->second.script.events.status != 200) {
      stream->end = true;
      continue;
    }
    const Link& was = before->second;
    bool disabled = now->second.script.disabled;
    // Only a visible change is announced. Enabled to disabled sends disabled; disabled to enabled
    // sends refresh even with the same body; enabled with a new revision sends refresh. Loading
    // the same script twice sends nothing.
    if (disabled && !was.script.disabled) {
      queueEvent(*stream, now->second, OpenItem::Kind::disabled);
    } else if (!disabled && (was.script.disabled || was.revision != now->second.revision)) {
      queueEvent(*stream, now->second, OpenItem::Kind::refresh);
    }
  }
  changed.notify_all();
  return {};
}

void Service::stop() {
  {
    // The flag is set under mu so that a thread between testing its condition and going to sleep
    // cannot miss the wake-up. Nothing resets it, and calling stop() again does no harm.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
}

void Service::serveOn(httplib::Server& https) {
  std::shared_ptr<State> state = state_;
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    state->handle(state, req, res);
  };
  // Any path, line feeds (from %0A) included.
  const std::string all = "[\\s\\S]*";
  https.Get(all, handler);
  https.Post(all, handler);
  https.Put(all, handler);
  https.Patch(all, handler);
  https.Delete(all, handler);
  https.Options(all, handler);
}

void Service::controlOn(httplib::Server& control) {
  std::shared_ptr<State> state = state_;
  using Req = const httplib::Request&;
  using Res = httplib::Response&;

  control.Put(std::string(protocol::scriptPath), [state](Req req, Res res) {
    // A parse failure and a failure to build a link both give 400, and in either case the earlier
    // script stays in force.
    auto script = scriptFromJson(req.body);
    base::Error err = script ? state->apply(std::move(*script)) : script.error();
    if (err) {
      reply(res, 400, err.text());
      return;
    }
    res.status = 204;
  });

  control.Get(R"(/links/([^/]+))", [state](Req req, Res res) {
    std::string token = req.matches[1];
    std::lock_guard lock(state->mu);
    auto it = state->links.find(token);
    if (it == state->links.end()) {
      reply(res, 404, "unknown link");
      return;
    }
    replyJson(res, {{"revision", state->revisionOf(it->second)},
                    {"disabled", it->second.script.disabled},
                    {"open", state->openStreams(token)},
                    {"opened", state->openedStreams(token)}});
  });

  control.Put(R"(/links/([^/]+)/subscription)", [state](Req req, Res res) {
    std::string token = req.matches[1];
    if (!validToken(token)) {
      reply(res, 400, "not a link token");
      return;
    }
    std::lock_guard lock(state->mu);
    LinkScript script;
    // Starts from the stored script, so the events settings and the disabled flag survive a new
    // body. An unknown token creates a link with default settings.
    if (auto it = state->links.find(token); it != state->links.end()) script = it->second.script;
    script.subscription.body = req.body;
    auto link = State::makeLink(std::move(script));
    if (!link) {
      reply(res, 400, link.error().text());
      return;
    }
    State::Link& stored = state->links[token] = std::move(*link);
    // Unlike apply(), this sends a refresh even if the body is unchanged. A disabled link stores
    // the new body silently, and the reply then carries the revision of the disabled
    // configuration.
    if (!stored.script.disabled) state->push(token, OpenItem::Kind::refresh);
    replyJson(res, {{"revision", state->revisionOf(stored)}});
  });

  control.Post(R"(/links/([^/]+)/(disable|enable))", [state](Req req, Res res) {
    std::string token = req.matches[1];
    bool disable = req.matches[2] == "disable";
    std::optional<bool> withNode;
    // The body matters only for disable; an empty one leaves the choice to the script. The throw
    // below sends a wrong shape down the same path as broken JSON, before anything is changed.
    if (disable && !req.body.empty()) {
      try {
        Json body = Json::parse(req.body);
        if (!body.is_object() || body.size() != 1 || !body.contains("blockedNode") ||
            !body["blockedNode"].is_boolean()) {
          throw std::invalid_argument("");
        }
        withNode = body["blockedNode"].get<bool>();
      } catch (const std::exception&) {
        reply(res, 400, "the body is not {\"blockedNode\": true|false}");
        return;
      }
    }
    std::lock_guard lock(state->mu);
    auto it = state->links.find(token);
    if (it == state->links.end()) {
      reply(res, 404, "unknown link");
      return;
    }
    // Flipping the flag is enough, because the enabled body and revision stay stored for the next
    // enable. It has to come before the push, which reads it.
    it->second.script.disabled = disable;
    state->push(token, disable ? OpenItem::Kind::disabled : OpenItem::Kind::refresh, withNode);
    replyJson(res, {{"revision", state->revisionOf(it->second)}});
  });

  control.Post(R"(/links/([^/]+)/(events|close-streams))", [state](Req req, Res res) {
    std::string token = req.matches[1];
    bool close = req.matches[2] == "close-streams";
    bool clean = req.has_param("clean") && req.get_param_value("clean") == "1";
    std::lock_guard lock(state->mu);
    if (!state->links.contains(token)) {
      reply(res, 404, "unknown link");
      return;
    }
    int count = 0;
    // Counts matching streams that are still registered, including any already told to end. For
    // events the request body is queued byte for byte, so the caller supplies the final empty
    // line; an empty body only counts.
    for (const auto& stream : state->streams) {
      if (stream->token != token) continue;
      ++count;
      if (close) {
        stream->end = true;
        stream->clean = clean;
      } else if (!req.body.empty()) {
        stream->pending.push_back({req.body, false});
      }
    }
    state->changed.notify_all();
    replyJson(res, {{"streams", count}});
  });

  control.Get(std::string(protocol::streamsPath), [state](Req req, Res res) {
    std::unique_lock lock(state->mu);
    if (req.has_param("token")) {
      std::string token = req.get_param_value("token");
      std::optional<long> open = numberParam(req, "open");
      std::optional<long> opened = numberParam(req, "opened");
      // open has to match exactly, while opened is a minimum, since it only grows. A timeout is
      // not reported as an error: the current counts are returned, and the caller compares them.
      state->changed.wait_for(lock, waitParam(req), [&] {
        return state->stopping || ((!open || state->openStreams(token) == *open) &&
                                   (!opened || state->openedStreams(token) >= *opened));
      });
    }
    Json out = Json::object();
    auto entry = [&](const std::string& token) {
      out[token] = {{"open", state->openStreams(token)}, {"opened", state->openedStreams(token)}};
    };
    for (const auto& [token, link] : state->links) entry(token);
    // Adds tokens whose link a later script removed but which had streams before, so their counts
    // remain visible.
    for (const auto& [token, count] : state->opened) {
      if (!out.contains(token)) entry(token);
    }
    replyJson(res, out);
  });

  control.Get(std::string(protocol::requestsPath), [state](Req req, Res res) {
    std::string exchange = req.has_param("exchange") ? req.get_param_value("exchange") : "";
    // Reads the shared list, so it runs only under mu, both in the wait's predicate and
    // afterwards. It copies the records, which is why the lock can be released before the reply is
    // serialized.
    auto selected = [&] {
      Json list = Json::array();
      for (const Json& rec : state->requests) {
        if (exchange.empty() || rec["exchange"] == exchange) list.push_back(rec);
      }
      return list;
    };
    std::unique_lock lock(state->mu);
    // With the default 0 the condition holds at once. If the time runs out first, the shorter list
    // is returned with 200.
    long atLeast = numberParam(req, "atLeast").value_or(0);
    state->changed.wait_for(lock, waitParam(req), [&] {
      return state->stopping || static_cast<long>(selected().size()) >= atLeast;
    });
    Json list = selected();
    lock.unlock();
    replyJson(res, list);
  });

  control.Delete(std::string(protocol::requestsPath), [state](Req, Res res) {
    std::lock_guard lock(state->mu);
    // The sequence counter is left alone: after three records are cleared, the next one is still
    // number 4, so records from before and after cannot be confused.
    state->requests.clear();
    res.status = 204;
  });
}

}  // namespace servicedouble
