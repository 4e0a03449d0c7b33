#include "base/url.h"

#include <algorithm>

#include "base/ip.h"
#include "base/secret.h"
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

// The length of escape(s, part).
std::size_t escapedSize(std::string_view s, Part part) noexcept {
  std::size_t size = s.size();
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == ' ' && part == Part::queryComponent) && shouldEscape(c, part)) size += 2;
  }
  return size;
}

std::string escape(std::string_view s, Part part) {
  // Sized first, so that the text (a link's token) is never copied by a growing string.
  std::string out;
  out.reserve(escapedSize(s, part));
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
  std::string escaped = escape(url.path, Part::path);
  if (escaped != rest) url.rawPath = std::string(rest);
  wipeAndClear(escaped);
  return url;
}

Error parseError(std::string_view raw, const UnescapeError& e) {
  return Error::wrap(e.kind, "parse " + quote(raw) + ": " + e.message);
}

}  // namespace

namespace {

void wipeEntry(Query::Entry& e) noexcept {
  wipeAndClear(e.first);
  for (std::string& v : e.second) wipeAndClear(v);
}

void wipeEntries(std::vector<Query::Entry>& entries) noexcept {
  for (Query::Entry& e : entries) wipeEntry(e);
  entries.clear();
}

void wipeUrl(Url& u) noexcept {
  for (std::string* text : {&u.scheme, &u.opaque, &u.host, &u.path, &u.rawPath, &u.rawQuery,
                            &u.fragment, &u.rawFragment})
    wipeAndClear(*text);
  u.user.reset();  // ~UserInfo wipes it
}

}  // namespace

Query::~Query() {
  wipeEntries(entries_);
}

Query& Query::operator=(const Query& other) {
  if (this != &other) {
    wipeEntries(entries_);
    entries_ = other.entries_;
  }
  return *this;
}

Query& Query::operator=(Query&& other) noexcept {
  if (this != &other) {
    wipeEntries(entries_);
    entries_ = std::move(other.entries_);
  }
  return *this;
}

UserInfo::~UserInfo() {
  wipeAndClear(username);
  wipeAndClear(password);
}

Url::~Url() {
  wipeUrl(*this);
}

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
      for (std::string& old : e.second) wipeAndClear(old);
      e.second.clear();
      e.second.push_back(std::move(value));
      return;
    }
  }
  add(key, std::move(value));
}

void Query::add(std::string_view key, std::string value) {
  for (Entry& e : entries_) {
    if (e.first == key) {
      e.second.push_back(std::move(value));
      return;
    }
  }
  // Moved in, not through an initializer list, which would copy the value.
  std::vector<std::string> values;
  values.push_back(std::move(value));
  entries_.emplace_back(std::string(key), std::move(values));
}

void Query::remove(std::string_view key) {
  std::erase_if(entries_, [key](Entry& e) {
    if (e.first != key) return false;
    wipeEntry(e);
    return true;
  });
}

std::string Query::encode() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::ranges::sort(sorted, {}, [](const Entry* e) -> const std::string& { return e->first; });
  // Sized first and every piece zeroed: a link's query may carry secrets too.
  std::size_t size = 0;
  for (const Entry* e : sorted)
    for (const std::string& v : e->second)
      size +=
          escapedSize(e->first, Part::queryComponent) + escapedSize(v, Part::queryComponent) + 2;
  std::string out;
  out.reserve(size);
  for (const Entry* e : sorted) {
    std::string key = queryEscape(e->first);
    for (const std::string& v : e->second) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      std::string value = queryEscape(v);
      out += value;
      wipeAndClear(value);
    }
    wipeAndClear(key);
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
  if (passwordSet) {
    std::string escaped = escape(password, Part::userPassword);
    std::string both;
    both.reserve(out.size() + 1 + escaped.size());
    both += out;
    both += ':';
    both += escaped;
    wipeAndClear(escaped);
    wipeAndClear(out);
    return both;
  }
  return out;
}

std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Part::path)) {
    auto p = unescape(rawPath, Part::path);
    const bool same = p && *p == path;
    if (p) wipeAndClear(*p);
    if (same) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Part::path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Part::fragment)) {
    auto f = unescape(rawFragment, Part::fragment);
    const bool same = f && *f == fragment;
    if (f) wipeAndClear(*f);
    if (same) return rawFragment;
  }
  return escape(fragment, Part::fragment);
}

std::string Url::toString() const {
  // The pieces first, then the text at its final size, and every piece zeroed after use: a
  // growing string would leave copies of a link's token behind in the blocks it gives up.
  std::string userText, hostText, p, fragmentText;
  bool authority = false;
  bool writeHost = false;
  if (opaque.empty()) {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        authority = !host.empty() || !path.empty() || user;
        writeHost = true;
        if (user) userText = user->toString();
        if (!host.empty()) hostText = escape(host, Part::host);
      }
    }
    p = escapedPath();
  }
  if (!fragment.empty()) fragmentText = escapedFragment();
  // A path starting with "//" and no authority before it would read back as a host (unlike
  // "///x" without a scheme): its second slash is escaped.
  const bool escapeSecondSlash = opaque.empty() && !authority && p.starts_with("//") &&
                                 (!scheme.empty() || !p.starts_with("///"));

  std::string out;
  out.reserve(scheme.size() + 1 + opaque.size() + 2 + userText.size() + 1 + hostText.size() + 1 +
              2 + p.size() + 2 + 1 + rawQuery.size() + 1 + fragmentText.size());
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (writeHost) {
      if (authority) out += "//";
      if (user) {
        out += userText;
        out += '@';
      }
      out += hostText;
    }
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read as a scheme: "./" keeps it a path (RFC 3986 4.2).
    if (out.empty() && cut(p, "/").before.find(':') != std::string_view::npos) out += "./";
    if (escapeSecondSlash) {
      out += "/%2F";
      out += std::string_view(p).substr(2);
    } else {
      out += p;
    }
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragmentText;
  }
  for (std::string* piece : {&userText, &hostText, &p, &fragmentText}) wipeAndClear(*piece);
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
  std::string escaped = escape(url->fragment, Part::fragment);
  if (escaped != parts.after) url->rawFragment = std::string(parts.after);
  wipeAndClear(escaped);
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
