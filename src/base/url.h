// Generic URL parsing and writing, percent-escaping, and form-encoded queries.
//
// Parsing splits [scheme:][//[user[:password]@]host[:port]][/path][?query][#fragment] (or
// scheme:opaque[?query][#fragment]) the way Go's net/url does: the scheme is kept in lower case,
// the user information, host, path and fragment are decoded, the query stays raw. Writing back
// (Url::toString) produces the standard form, reusing the original escaping of the path and
// fragment where it is a valid one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

namespace urlErrors {
// A "%" not followed by two hexadecimal digits, or an escape a host may not use.
inline const Error invalidEscape = Error::make("invalid URL escape");
// A character a host may not hold, a port that is not decimal, a missing "]", or brackets
// around something other than an IPv6 address.
inline const Error invalidHost = Error::make("invalid host");
// A byte below 0x20 or 0x7F before the fragment.
inline const Error controlCharacter = Error::make("net/url: invalid control character in URL");
// ":" at the very start.
inline const Error missingScheme = Error::make("missing protocol scheme");
inline const Error invalidUserinfo = Error::make("net/url: invalid userinfo");
// A relative reference like "a:b/c" whose first segment looks like a scheme.
inline const Error colonInFirstSegment =
    Error::make("first path segment in URL cannot contain colon");
// ";" in a form-encoded query.
inline const Error semicolonInQuery = Error::make("invalid semicolon separator in query");
}  // namespace urlErrors

// Form values in the order their keys first appeared, each key with its values in order.
// A subscription link carries its token in the path and may carry more in the query, so a
// Query's texts are zeroed when they are dropped or replaced, a UserInfo's and a Url's when they
// are dropped.
class Query {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  Query() = default;
  ~Query();
  Query(const Query&) = default;
  Query(Query&&) noexcept = default;
  Query& operator=(const Query& other);
  Query& operator=(Query&& other) noexcept;

  // The first value of `key`, or empty.
  std::string get(std::string_view key) const;
  // All values of `key`, or null when the key is absent.
  const std::vector<std::string>* values(std::string_view key) const;
  bool has(std::string_view key) const { return values(key) != nullptr; }
  // Replaces the values of `key` with the one value (a new key goes last).
  void set(std::string_view key, std::string value);
  void add(std::string_view key, std::string value);
  void remove(std::string_view key);

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  // "k=v&k=w&l=x" with the keys in byte order, both sides through queryEscape (space as "+").
  // A key without values writes nothing.
  std::string encode() const;

  bool operator==(const Query&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Parses "a=1&b=2&a=3": pairs separated by "&", key and value split at the first "=", both
// unescaped with "+" as space; empty pairs are skipped. A pair holding ";" fails with
// urlErrors::semicolonInQuery, a malformed escape with urlErrors::invalidEscape.
Result<Query> parseQuery(std::string_view rawQuery);

// Aggregates still: only a destructor is declared, so a move is a copy, and each copy is zeroed
// when it is dropped.
struct UserInfo {
  ~UserInfo();

  std::string username;
  std::string password;
  bool passwordSet = false;

  // "user" or "user:password", escaped.
  std::string toString() const;
  bool operator==(const UserInfo&) const = default;
};

struct Url {
  ~Url();

  std::string scheme;            // lower case, without ":"
  std::string opaque;            // the escaped rest of "scheme:opaque" (no "/" after ":")
  std::optional<UserInfo> user;  // present when the authority held "@"
  std::string host;              // decoded host or host:port; IPv6 in brackets
  std::string path;              // decoded
  std::string rawPath;           // the escaped path as written, when not the default escaping
  bool omitHost = false;         // "scheme:/path": no authority at all
  bool forceQuery = false;       // a "?" with nothing after it
  std::string rawQuery;          // escaped, without "?"
  std::string fragment;          // decoded, without "#"
  std::string rawFragment;       // the escaped fragment as written, when not the default
  bool hasFragment = false;      // a "#" was present, even with nothing after it

  // Standard form. An empty fragment is not written, so "#" alone does not survive.
  std::string toString() const;
  // The path escaped for writing: rawPath when it is a valid escaping of path, else the default.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // The host without port and brackets, and the port (empty when none).
  std::string hostname() const;
  std::string port() const;
  // The escaped path and query as sent in a request line ("/" when empty).
  std::string requestUri() const;
  bool isAbs() const noexcept { return !scheme.empty(); }
  // The query's values; malformed pairs are left out.
  Query query() const;

  bool operator==(const Url&) const = default;
};

// Errors read like `parse "text": cause` and wrap one of the urlErrors sentinels.
Result<Url> parseUrl(std::string_view rawUrl);

// Escaping for a query component: only letters, digits and "-_.~" stay; space becomes "+".
std::string queryEscape(std::string_view s);
// Reverses queryEscape; "+" is a space. Fails with urlErrors::invalidEscape.
Result<std::string> queryUnescape(std::string_view s);
// Escaping for one path segment: letters, digits, "-_.~" and "$&+:=@" stay, everything else
// (including "/", ";", "," and "?") is escaped.
std::string pathEscape(std::string_view s);
// Reverses pathEscape; "+" stays "+". Fails with urlErrors::invalidEscape.
Result<std::string> pathUnescape(std::string_view s);

}  // namespace base
