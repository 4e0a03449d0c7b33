#include "net/proxy_env.h"

#include <cstdlib>
#include <vector>

#include "base/ip.h"
#include "base/text.h"

namespace net {
namespace {

std::optional<std::string> firstOf(const EnvironmentLookup& env, const char* upper,
                                   const char* lower) {
  if (auto v = env(upper); v && !v->empty()) return v;
  if (auto v = env(lower); v && !v->empty()) return v;
  return std::nullopt;
}

// Splits "host:port", "[v6]:port" or a bare host; the port is "" when none is given.
void splitEntry(std::string_view entry, std::string& host, std::string& port) {
  if (auto hp = base::splitHostPort(entry)) {
    host = hp->host;
    port = hp->port;
    return;
  }
  host = std::string(entry);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  port.clear();
}

// Whether NO_PROXY exempts host:port from the proxy.
bool exempt(std::string_view noProxy, const std::string& host, const std::string& port) {
  auto ip = base::parseAddr(host);
  for (std::string_view raw : base::split(noProxy, ",")) {
    std::string entry = base::toLowerAscii(base::trimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto prefix = base::parsePrefix(entry)) {
      if (ip && prefix->contains(*ip)) return true;
      continue;
    }
    std::string entryHost, entryPort;
    splitEntry(entry, entryHost, entryPort);
    if (entryHost.empty()) continue;
    bool portMatches = entryPort.empty() || entryPort == port;
    if (auto entryIp = base::parseAddr(entryHost)) {
      if (ip && *entryIp == *ip && portMatches) return true;
      continue;
    }
    // "*.example.com" and ".example.com" name the subdomains; "example.com" also itself.
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    bool matchesItself = entryHost.front() != '.';
    if (matchesItself) entryHost.insert(0, ".");
    if ((host.ends_with(entryHost) || (matchesItself && host == entryHost.substr(1))) &&
        portMatches)
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> systemEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string proxyFromEnvironment(std::string_view scheme, std::string_view hostIn, int port,
                                 const EnvironmentLookup& env) {
  std::optional<std::string> proxy;
  if (scheme == "https")
    proxy = firstOf(env, "HTTPS_PROXY", "https_proxy");
  else if (scheme == "http")
    proxy = firstOf(env, "HTTP_PROXY", "http_proxy");
  if (!proxy) return "";

  std::string host = base::toLowerAscii(hostIn);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return "";
  auto ip = base::parseAddr(host);
  if (ip && ip->isLoopback()) return "";
  if (auto noProxy = firstOf(env, "NO_PROXY", "no_proxy");
      noProxy && exempt(*noProxy, host, std::to_string(port)))
    return "";

  std::string url = *proxy;
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return url;
}

}  // namespace net
