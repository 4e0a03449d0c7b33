#include "profile/link.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "profile/errors.h"
#include "profile/service.h"

namespace profile {

namespace {

constexpr std::string_view pathPrefix = "/sub/";
constexpr std::size_t maxTokenLength = 128;

bool tokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '.' || c == '-';
}

// "^/sub/[A-Za-z0-9_+.-]{1,128}$", and neither "/sub/." nor "/sub/..".
bool subscriptionPath(std::string_view path) {
  if (!path.starts_with(pathPrefix)) return false;
  std::string_view token = path.substr(pathPrefix.size());
  if (token.empty() || token.size() > maxTokenLength || token == "." || token == "..") return false;
  for (char c : token)
    if (!tokenCharacter(c)) return false;
  return true;
}

}  // namespace

bool subscriptionOrigin(std::string_view hostWithPort) {
  const std::string port = ":" + std::to_string(servicePort);
  for (std::string_view host : serviceHosts) {
    // ASCII case only: a Unicode fold would let "ſub1..." (long s) pass for "sub1...", a name
    // the resolver maps elsewhere or not at all.
    if (hostWithPort.size() == host.size() + port.size() &&
        base::equalFoldAscii(hostWithPort.substr(0, host.size()), host) &&
        hostWithPort.substr(host.size()) == port)
      return true;
  }
  return false;
}

base::Result<base::Url> parseURL(std::string_view text) {
  std::string_view trimmed = base::trimSpace(text);
  auto url = base::parseUrl(trimmed);
  if (!url) return base::fail(errors::invalidLink);
  if (trimmed.size() > maxLinkLength || url->scheme != "https")
    return base::fail(errors::invalidLink);
  if (!subscriptionOrigin(url->host)) return base::fail(errors::invalidLink);
  if (url->user || !url->fragment.empty() || trimmed.find('#') != std::string_view::npos)
    return base::fail(errors::invalidLink);
  if (!subscriptionPath(url->path)) return base::fail(errors::invalidLink);
  auto query = base::parseQuery(url->rawQuery);
  if (!query) return base::fail(errors::invalidLink);
  for (const auto& [key, values] : query->entries())
    if (values.size() != 1) return base::fail(errors::invalidLink);
  return std::move(*url);
}

base::Result<std::string> ValidateURL(std::string_view text) {
  auto url = parseURL(text);
  if (!url) return base::fail(url.error());
  return url->toString();
}

base::Result<std::string_view> clientClass(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> classes{{
      {"ios", "mobile"},
      {"android", "mobile"},
      {"openwrt", "router"},
      {"windows", "desktop"},
  }};
  for (const auto& [k, cls] : classes)
    if (k == kind) return cls;
  return base::fail(errors::invalidParameters);
}

}  // namespace profile
