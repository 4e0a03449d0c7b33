#include "base/url.h"

#include <algorithm>

#include "base/ip.h"
#include "base/text.h"

namespace base {

namespace {

// Which part of a URL is being escaped or unescaped; each allows a different set of bytes.
enum class Part { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

constexpr std::string_view upperHex = "0123456789ABCDEF";

bool isHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool inSet(unsigned char c, std::string_view set) noexcept {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool shouldEscape(unsigned char c, Part part) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Sub-delimiters may stand in a registered name; ":" and brackets because the host includes
  // the port and IPv6 literals; < > " because hosts cannot escape them and parsing refuses them.
  if ((part == Part::host || part == Part::zone) && inSet(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (inSet(c, "-_.~")) return false;  // unreserved
  if (inSet(c, "$&+,/:;=?@")) {        // reserved: each part allows a few unescaped
    switch (part) {
      case Part::path:  // the path is handled as a whole
        return c == '?';
      case Part::pathSegment:
        return inSet(c, "/;,?");
      case Part::userPassword:  // ":" separates the password
        return inSet(c, "@/?:");
      case Part::queryComponent:
        return true;
      case Part::fragment:
        return false;
      default:
        break;
    }
  }
  // The fragment also allows these sub-delimiters; "'" stays escaped everywhere.
  if (part == Part::fragment && inSet(c, "!()*")) return false;
  return true;
}

std::string escape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && part == Part::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, part)) {
      out += '%';
      out += upperHex[c >> 4];
      out += upperHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// The failure of an unescape: the sentinel and the message without the "parse" prefix.
struct UnescapeError {
  Error kind;
  std::string message;
};

template <class T>
using Unescaped = std::expected<T, UnescapeError>;

Unescaped<std::string> unescape(std::string_view s, Part part) {
  bool changes = false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      changes = true;
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return std::unexpected(
            UnescapeError{urlErrors::invalidEscape, "invalid URL escape " + quote(bad)});
      }
      std::string_view esc = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and "%25" for the percent of an IPv6 zone.
      if (part == Part::host && unhex(s[i + 1]) < 8 && esc != "%25")
        return std::unexpected(
            UnescapeError{urlErrors::invalidEscape, "invalid URL escape " + quote(esc)});
      if (part == Part::zone) {
        // A zone may escape what it could write directly (non-ASCII bytes included, which
        // toString escapes), and spaces (Windows names adapters with spaces).
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Part::host))
          return std::unexpected(
              UnescapeError{urlErrors::invalidEscape, "invalid URL escape " + quote(esc)});
      }
      i += 3;
    } else {
      if (c == '+' && part == Part::queryComponent) changes = true;
      if ((part == Part::host || part == Part::zone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(static_cast<unsigned char>(c), part))
        return std::unexpected(
            UnescapeError{urlErrors::invalidHost,
                          "invalid character " + quote(s.substr(i, 1)) + " in host name"});
      ++i;
    }
  }
  if (!changes) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && part == Part::queryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether `s` may be written as it is in the given part: valid bytes and escapes only.
bool validEncoded(std::string_view s, Part part) noexcept {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Sub-delimiters, ":", "@", escapes, and brackets, which browsers leave alone too.
    if (inSet(c, "!$&'()*+,;=:@[]%")) continue;
    if (shouldEscape(c, part)) return false;
  }
  return true;
}

// "" or ":" followed by decimal digits.
bool validOptionalPort(std::string_view port) noexcept {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Unescaped<std::string> invalidHost(std::string message) {
  return std::unexpected(UnescapeError{urlErrors::invalidHost, std::move(message)});
}

Unescaped<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal, "[fe80::1%25en0]:80" (RFC 3986, RFC 6874).
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return invalidHost("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return invalidHost("invalid port " + quote(colonPort) + " after host");
    std::string_view inside = host.substr(1, close - 1);
    std::size_t zoneAt = inside.find("%25");
    auto address = unescape(inside.substr(0, zoneAt), Part::host);
    if (!address) return std::unexpected(address.error());
    std::string zone;
    if (zoneAt != std::string_view::npos) {
      auto z = unescape(inside.substr(zoneAt), Part::zone);
      if (!z) return std::unexpected(z.error());
      zone = std::move(*z);
    }
    // Only an IPv6 address may stand in brackets (IPv4-mapped ones included).
    auto ip = parseAddr(*address);
    if (!ip) return invalidHost("invalid host: " + ip.error().text());
    if (ip->is4()) return invalidHost("invalid IP-literal");
    return "[" + *address + zone + "]" + std::string(colonPort);
  }
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return invalidHost("invalid port " + quote(colonPort) + " after host");
  }
  return unescape(host, Part::host);
}

bool validUserinfo(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (!inSet(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

Unescaped<std::optional<UserInfo>> parseUserinfo(std::string_view info) {
  if (!validUserinfo(info))
    return std::unexpected(
        UnescapeError{urlErrors::invalidUserinfo, urlErrors::invalidUserinfo.text()});
  UserInfo user;
  CutResult parts = cut(info, ":");
  auto name = unescape(parts.before, Part::userPassword);
  if (!name) return std::unexpected(name.error());
  user.username = std::move(*name);
  if (parts.found) {
    auto password = unescape(parts.after, Part::userPassword);
    if (!password) return std::unexpected(password.error());
    user.password = std::move(*password);
    user.passwordSet = true;
  }
  return user;
}

// The scheme before the first ":", when the text starts with one; otherwise none.
Unescaped<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0)
        return std::unexpected(
            UnescapeError{urlErrors::missingScheme, urlErrors::missingScheme.text()});
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;  // not a scheme character: no scheme
  }
  return std::pair{std::string_view{}, raw};
}

Unescaped<Url> parseWithoutFragment(std::string_view raw) {
  auto failWith = [](const Error& kind) {
    return std::unexpected(UnescapeError{kind, kind.text()});
  };
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return failWith(urlErrors::controlCharacter);

  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto scheme = splitScheme(raw);
  if (!scheme) return std::unexpected(scheme.error());
  url.scheme = toLowerAscii(scheme->first);
  std::string_view rest = scheme->second;

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else {
    CutResult q = cut(rest, "?");
    rest = q.before;
    url.rawQuery = std::string(q.after);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.opaque = std::string(rest);
      return url;
    }
    // "cache_object:foo/bar" would otherwise read as a relative path.
    if (cut(rest, "/").before.find(':') != std::string_view::npos)
      return failWith(urlErrors::colonInFirstSegment);
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    if (at != std::string_view::npos) {
      auto user = parseUserinfo(authority.substr(0, at));
      if (!user) return std::unexpected(user.error());
      url.user = std::move(*user);
    }
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omitHost = true;
  }

  auto path = unescape(rest, Part::path);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  // The raw form is kept only when the default escaping would write something else.
  if (escape(url.path, Part::path) != rest) url.rawPath = std::string(rest);
  return url;
}

Error parseError(std::string_view raw, const UnescapeError& e) {
  return Error::wrap(e.kind, "parse " + quote(raw) + ": " + e.message);
}

}  // namespace

std::string Query::get(std::string_view key) const {
  const auto* v = values(key);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Query::values(std::string_view key) const {
  for (const Entry& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void Query::set(std::string_view key, std::string value) {
  for (Entry& e : entries_) {
    if (e.first == key) {
      e.second.assign(1, std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::vector<std::string>{std::move(value)});
}

void Query::add(std::string_view key, std::string value) {
  for (Entry& e : entries_) {
    if (e.first == key) {
      e.second.push_back(std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::vector<std::string>{std::move(value)});
}

void Query::remove(std::string_view key) {
  std::erase_if(entries_, [key](const Entry& e) { return e.first == key; });
}

std::string Query::encode() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::ranges::sort(sorted, {}, [](const Entry* e) -> const std::string& { return e->first; });
  std::string out;
  for (const Entry* e : sorted) {
    std::string key = queryEscape(e->first);
    for (const std::string& v : e->second) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

namespace {

// Fills `query` with every well-formed pair and returns the first error (a semicolon error is
// kept over an earlier one, and a later semicolon replaces it, as Go's parser does).
Error parseQueryInto(Query& query, std::string_view raw) {
  Error first;
  while (!raw.empty()) {
    CutResult pair = cut(raw, "&");
    raw = pair.after;
    std::string_view item = pair.before;
    if (item.find(';') != std::string_view::npos) {
      first = Error::wrap(urlErrors::semicolonInQuery, urlErrors::semicolonInQuery.text());
      continue;
    }
    if (item.empty()) continue;
    CutResult kv = cut(item, "=");
    auto key = queryUnescape(kv.before);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    auto value = queryUnescape(kv.after);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    query.add(*key, std::move(*value));
  }
  return first;
}

}  // namespace

Result<Query> parseQuery(std::string_view rawQuery) {
  Query query;
  if (Error e = parseQueryInto(query, rawQuery)) return fail(e);
  return query;
}

std::string UserInfo::toString() const {
  std::string out = escape(username, Part::userPassword);
  if (passwordSet) out += ":" + escape(password, Part::userPassword);
  return out;
}

std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Part::path)) {
    auto p = unescape(rawPath, Part::path);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Part::path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Part::fragment)) {
    auto f = unescape(rawFragment, Part::fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Part::fragment);
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) {
          out += "//";
          authority = true;
        }
        if (user) {
          out += user->toString();
          out += '@';
        }
        if (!host.empty()) out += escape(host, Part::host);
      }
    }
    std::string p = escapedPath();
    // A path starting with "//" and no authority before it would read back as a host (unlike
    // "///x" without a scheme): its second slash is escaped.
    if (!authority && p.starts_with("//") && (!scheme.empty() || !p.starts_with("///")))
      p = "/%2F" + p.substr(2);
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read as a scheme: "./" keeps it a path (RFC 3986 4.2).
    if (out.empty() && cut(p, "/").before.find(':') != std::string_view::npos) out += "./";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

namespace {

// Host and port of "host:port" or "[v6]:port"; the port only when it is decimal.
std::pair<std::string_view, std::string_view> splitUrlHost(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Url::hostname() const {
  return std::string(splitUrlHost(host).first);
}

std::string Url::port() const {
  return std::string(splitUrlHost(host).second);
}

std::string Url::requestUri() const {
  std::string result = opaque;
  if (result.empty()) {
    result = escapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

Query Url::query() const {
  Query q;
  parseQueryInto(q, rawQuery);
  return q;
}

Result<Url> parseUrl(std::string_view rawUrl) {
  CutResult parts = cut(rawUrl, "#");
  auto url = parseWithoutFragment(parts.before);
  if (!url) return fail(parseError(parts.before, url.error()));
  if (!parts.found) return std::move(*url);
  url->hasFragment = true;
  auto fragment = unescape(parts.after, Part::fragment);
  if (!fragment) return fail(parseError(rawUrl, fragment.error()));
  url->fragment = std::move(*fragment);
  if (escape(url->fragment, Part::fragment) != parts.after)
    url->rawFragment = std::string(parts.after);
  return std::move(*url);
}

std::string queryEscape(std::string_view s) {
  return escape(s, Part::queryComponent);
}

std::string pathEscape(std::string_view s) {
  return escape(s, Part::pathSegment);
}

Result<std::string> queryUnescape(std::string_view s) {
  auto out = unescape(s, Part::queryComponent);
  if (!out) return fail(Error::wrap(out.error().kind, out.error().message));
  return std::move(*out);
}

Result<std::string> pathUnescape(std::string_view s) {
  auto out = unescape(s, Part::pathSegment);
  if (!out) return fail(Error::wrap(out.error().kind, out.error().message));
  return std::move(*out);
}

}  // namespace base
