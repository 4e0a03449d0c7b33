#include "profile/watch.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>

#include "base/json.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/utf8.h"
#include "profile/errors.h"
#include "profile/link.h"
#include "profile/service.h"

namespace profile {

namespace {

constexpr std::string_view eventField = "event:";
constexpr std::string_view dataField = "data:";
constexpr std::string_view profileField = "profile:";
constexpr std::size_t maxBlockedNodeText = 1024;

net::Client& streamClient() {
  static const std::shared_ptr<net::Client> client = net::newClient(streamClientOptions());
  return *client;
}

// Lines of at most a buffer's length, read ahead from the source in blocks.
class LineReader {
 public:
  explicit LineReader(const ByteReader& source) : source_(source) {}

  struct Slice {
    // With its line feed; when the error is lineTooLong, the full buffer.
    std::string_view line;
    base::Error error;
  };

  Slice next() {
    std::size_t searched = 0;
    while (true) {
      const char* start = buffer_.data() + begin_;
      if (const void* nl = std::memchr(start + searched, '\n', end_ - begin_ - searched)) {
        std::size_t length = static_cast<const char*>(nl) - start + 1;
        begin_ += length;
        return {std::string_view(start, length), {}};
      }
      searched = end_ - begin_;
      if (searched == buffer_.size()) {
        begin_ = end_;
        return {std::string_view(start, searched), errors::lineTooLong};
      }
      if (begin_ > 0) {
        std::memmove(buffer_.data(), start, searched);
        end_ = searched;
        begin_ = 0;
      }
      auto got =
          source_(reinterpret_cast<std::uint8_t*>(buffer_.data()) + end_, buffer_.size() - end_);
      if (!got) return {{}, got.error()};
      if (*got == 0) return {{}, errors::endOfStream};
      end_ += *got;
    }
  }

 private:
  const ByteReader& source_;
  std::array<char, eventLineBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// "^[a-f0-9]{64}$"
bool validRevision(std::string_view revision) {
  if (revision.size() != 64) return false;
  for (char c : revision)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool knownKind(std::string_view kind) {
  return kind == "alive" || kind == "disabled" || kind == "refresh";
}

bool tspecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool tokenChar(char c) {
  return c > 0x20 && c < 0x7f && !tspecial(c);
}

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune r = base::decodeRune(s);
    if (!base::isSpaceRune(r.rune)) break;
    s.remove_prefix(r.size);
  }
  return s;
}

std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; nullopt when neither is there.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view rest = s;
    std::string_view token = consumeToken(rest);
    if (token.empty()) return std::nullopt;
    s = rest;
    return std::string(token);
  }
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\' && i + 1 < s.size() && tspecial(s[i + 1])) {
      value.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    value.push_back(c);
  }
  return std::nullopt;
}

// Whether a Content-Type names "text/event-stream" (type and subtype in any letter case) with
// parameters that parse: "; name=value" with a token or quoted-string value, a trailing ";"
// allowed, a name given twice only with the same value.
bool eventStreamMediaType(std::string_view contentType) {
  std::string_view type = base::cut(contentType, ";").before;
  if (base::toLowerAscii(base::trimSpace(type)) != "text/event-stream") return false;
  std::map<std::string, std::string> params;
  std::string_view rest = contentType.substr(type.size());
  while (true) {
    rest = trimLeftSpace(rest);
    if (rest.empty()) return true;
    // "; name = value"
    std::string_view p = rest;
    std::string key;
    std::optional<std::string> value;
    if (p.front() == ';') {
      p = trimLeftSpace(p.substr(1));
      key = base::toLowerAscii(consumeToken(p));
      p = trimLeftSpace(p);
      if (!key.empty() && !p.empty() && p.front() == '=') {
        p = trimLeftSpace(p.substr(1));
        value = consumeValue(p);
      }
    }
    if (!value) return base::trimSpace(rest) == ";";
    auto [it, inserted] = params.emplace(std::move(key), *value);
    if (!inserted && it->second != *value) return false;
    rest = p;
  }
}

}  // namespace

std::string Event::DisabledNodeName() const {
  if (Kind != "disabled") return {};
  return BlockedNode ? BlockedNode->Name : std::string(disabledNodeName);
}

std::optional<BlockedNode> parseBlockedNode(std::string_view text) {
  if (text.size() > maxBlockedNodeText) return std::nullopt;
  auto decoded = base::base64UrlDecode(text);
  if (!decoded) return std::nullopt;
  // Exactly one JSON value and nothing but white space after it.
  auto json = base::parseJson(*decoded);
  if (!json || !json->is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 7> fields{"name",   "type",     "server", "port",
                                                          "cipher", "password", "udp"};
  auto members = base::matchMembers(*json, fields, /*refuseUnknown=*/true);
  if (!members) return std::nullopt;

  std::string name, type, server, cipher, password;
  std::int64_t port = 0;
  bool udp = true;
  if (base::readField(*json, "name", name) || base::readField(*json, "type", type) ||
      base::readField(*json, "server", server) || base::readField(*json, "port", port) ||
      base::readField(*json, "cipher", cipher) || base::readField(*json, "password", password) ||
      base::readField(*json, "udp", udp))
    return std::nullopt;
  // `udp` must be there and false; a missing or null one is not "false".
  const base::Json* udpMember = (*members)[6];
  if (!udpMember || !udpMember->is_boolean()) return std::nullopt;

  if (name != disabledNodeName || type != blockedNodeType || server != disabledNodeServer ||
      port != blockedNodePort || cipher != blockedNodeCipher || password != blockedNodePassword ||
      udp)
    return std::nullopt;
  return BlockedNode{std::move(name)};
}

base::Error readEvents(const ByteReader& reader, const EventHandler& handler) {
  LineReader lines(reader);
  Event event;
  bool profileSeen = false;
  std::string lastRevision;
  while (true) {
    LineReader::Slice slice = lines.next();
    if (slice.error == errors::lineTooLong && slice.line.starts_with(profileField)) {
      // An over-long node cannot be valid: drop it and skip the rest of its line.
      event.BlockedNode.reset();
      while (slice.error == errors::lineTooLong) slice = lines.next();
      if (slice.error) return slice.error;
      profileSeen = true;
      continue;
    }
    if (slice.error) return slice.error;

    std::string_view line = slice.line;
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (!line.empty()) {
      if (line.starts_with(eventField)) {
        event.Kind = base::trimSpace(line.substr(eventField.size()));
      } else if (line.starts_with(dataField)) {
        event.Revision = base::trimSpace(line.substr(dataField.size()));
      } else if (line.starts_with(profileField)) {
        if (!profileSeen)
          event.BlockedNode = parseBlockedNode(base::trimSpace(line.substr(profileField.size())));
        else
          event.BlockedNode.reset();
        profileSeen = true;
      }
      continue;
    }

    if (!event.Kind.empty()) {
      if (!validRevision(event.Revision) ||
          (event.Kind == "alive" && event.Revision != lastRevision) || !knownKind(event.Kind))
        return errors::invalidSignal;
      lastRevision = event.Revision;
      if (event.Kind != "disabled") event.BlockedNode.reset();
      if (!handler(event)) return {};
    }
    event = Event{};
    profileSeen = false;
  }
}

base::Result<std::string> eventStreamUrl(std::string_view link) {
  auto url = parseURL(link);
  if (!url) return base::fail(url.error());
  // The path is built at its final size and the old one zeroed: it holds the link's token.
  constexpr std::string_view eventsPrefix = "/sub-events/";
  std::string_view token = std::string_view(url->path).substr(std::string_view("/sub/").size());
  std::string path;
  path.reserve(eventsPrefix.size() + token.size());
  path += eventsPrefix;
  path += token;
  base::wipeAndClear(url->path);
  url->path = std::move(path);
  url->rawPath.clear();
  url->rawQuery.clear();
  url->forceQuery = false;
  url->fragment.clear();
  url->rawFragment.clear();
  url->hasFragment = false;
  return url->toString();
}

net::ClientOptions streamClientOptions() {
  net::ClientOptions o;
  o.overallLimit = base::Duration::zero();
  o.proxy = net::ProxyMode::environment;
  return o;
}

base::Error watch(const base::Context& ctx, net::Client& client, base::Clock& clock,
                  std::string_view link, const EventHandler& handler) {
  auto address = eventStreamUrl(link);
  if (!address) return address.error();

  base::CancelableContext stream = base::Context::withCancel(ctx);
  struct CancelOnReturn {
    base::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } cancelOnReturn{stream.cancel};
  // Each dispatched event re-arms it; comment lines and incomplete events do not.
  base::Timer idle = clock.afterFunc(watchIdleLimit, [cancel = stream.cancel] { cancel(); });

  net::Request request;
  request.method = "GET";
  request.url = std::move(*address);
  request.headers.set("Accept", "text/event-stream");
  request.headers.set("Cache-Control", "no-cache");
  request.headers.set("User-Agent", "FerrowindVPN/1.0");

  auto response = client.send(stream.ctx, std::move(request));
  if (!response) {
    if (base::is(response.error(), net::errors::invalidRequest)) return errors::invalidLink;
    return errors::unreachable;
  }
  net::Body& body = *response->body;
  struct CloseOnReturn {
    net::Body& body;
    ~CloseOnReturn() { body.close(); }
  } closeOnReturn{body};

  switch (response->status) {
    case 200:
      break;
    case 401:
    case 403:
    case 404:
    case 410:
      return errors::unauthorized;
    default:
      return errors::unreachable;
  }
  if (!eventStreamMediaType(response->headers.get("Content-Type").value_or("")))
    return errors::unreachable;

  ByteReader reader = [&body](std::uint8_t* out, std::size_t n) { return body.read(out, n); };
  base::Error end = readEvents(reader, [&](const Event& event) {
    idle.reset(watchIdleLimit);
    return handler(event);
  });
  if (end) return errors::unreachable;
  return {};
}

base::Error Watch(const base::Context& ctx, std::string_view link, const EventHandler& handler) {
  return watch(ctx, streamClient(), base::realClock(), link, handler);
}

}  // namespace profile
