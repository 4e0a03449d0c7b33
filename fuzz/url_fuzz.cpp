// Feeds arbitrary text to the URL, query, IP address, prefix and host:port parsers and checks
// that whatever parses is written back in a form that parses to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/url.h"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "url_fuzz: %s for input of %zu bytes: %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

// The decoded parts that writing must preserve. The raw path and fragment are hints that a
// rewrite may drop, and an empty fragment is not written.
bool samePartsAfterWrite(const base::Url& a, const base::Url& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.user == b.user && a.host == b.host &&
         a.omitHost == b.omitHost && a.forceQuery == b.forceQuery && a.rawQuery == b.rawQuery &&
         a.fragment == b.fragment;
}

void checkUrl(std::string_view input) {
  auto url = base::parseUrl(input);
  if (!url) return;
  std::string written = url->toString();
  auto again = base::parseUrl(written);
  check(again.has_value(), "written URL does not parse", input);
  check(samePartsAfterWrite(*url, *again), "written URL parses to other parts", input);
  // A relative path whose first segment holds a colon is written with "./" in front.
  bool dotted = url->scheme.empty() && url->host.empty() && !url->user &&
                written.starts_with("./") && !url->path.starts_with("./");
  check(dotted ? again->path == "./" + url->path : again->path == url->path,
        "written URL has another path", input);
  // Writing is stable from the first rewrite on.
  check(again->toString() == written, "second write differs", input);
  (void)url->query();
  (void)url->hostname();
  (void)url->port();
  (void)url->requestUri();
}

void checkQuery(std::string_view input) {
  auto query = base::parseQuery(input);
  if (!query) return;
  auto again = base::parseQuery(query->encode());
  check(again.has_value(), "encoded query does not parse", input);
  // Encoding sorts the keys; the values of each key keep their order.
  using Sorted = std::map<std::string, std::vector<std::string>>;
  Sorted a(query->entries().begin(), query->entries().end());
  Sorted b(again->entries().begin(), again->entries().end());
  check(a == b, "encoded query parses to other values", input);
  auto unescaped = base::queryUnescape(input);
  if (unescaped)
    check(base::queryUnescape(base::queryEscape(*unescaped)) == *unescaped,
          "query escape does not reverse", input);
  auto segment = base::pathUnescape(input);
  if (segment)
    check(base::pathUnescape(base::pathEscape(*segment)) == *segment,
          "path escape does not reverse", input);
}

void checkIp(std::string_view input) {
  if (auto ip = base::parseAddr(input)) {
    auto again = base::parseAddr(ip->toString());
    check(again.has_value() && *again == *ip, "address text does not read back", input);
    check(ip->unmap().isValid(), "unmapped address is invalid", input);
    (void)ip->isGlobalUnicast();
    (void)ip->isPrivate();
    auto full = ip->prefix(ip->bitLen());
    check(full.has_value() && full->contains(ip->withZone({})), "address not in its own prefix",
          input);
  }
  if (auto prefix = base::parsePrefix(input)) {
    auto again = base::parsePrefix(prefix->toString());
    check(again.has_value() && *again == *prefix, "prefix text does not read back", input);
    check(prefix->masked().contains(prefix->addr()), "prefix does not hold its address", input);
  }
  if (auto hp = base::splitHostPort(input)) {
    auto again = base::splitHostPort(base::joinHostPort(hp->host, hp->port));
    check(again.has_value() && *again == *hp, "joined host:port does not split back", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkUrl(input);
  checkQuery(input);
  checkIp(input);
  return 0;
}
