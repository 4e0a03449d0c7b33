/*
 * Checks which proxy URL proxyFromEnvironment picks for a scheme, host and port, with a map
 * standing in for the environment so that the variables of the machine do not matter. A row of the
 * table holds the variables, the target and the wanted URL. One test walks the rows in order,
 * wraps the row's map in a lookup callback and compares the result. The rows are independent, so a
 * new rule needs only a new row.
 */
#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

namespace net {
namespace {

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  const char* scheme;
  const char* host;
  int port;
  // Empty means a direct connection.
  const char* want;
};

// The NO_PROXY rows pin the matching rules. A plain entry covers the domain and its subdomains, a
// leading dot covers subdomains only, and a match has to start at a label, so ample.com leaves
// example.com proxied. An entry with a port counts for that port alone.
const Case cases[] = {
    {"no proxy configured", {}, "https", "a.example", 443, ""},
    {"https proxy for https", {{"HTTPS_PROXY", "http://p:8080"}}, "https", "a.example", 443,
     "http://p:8080"},
    {"lower case form", {{"https_proxy", "http://p:1"}}, "https", "a.example", 443, "http://p:1"},
    {"upper case wins", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
     "https", "a.example", 443, "http://up:1"},
    {"http proxy is not used for https", {{"HTTP_PROXY", "http://p:1"}}, "https", "a.example",
     443, ""},
    {"http proxy for http", {{"HTTP_PROXY", "http://p:1"}}, "http", "a.example", 80,
     "http://p:1"},
    {"scheme added", {{"HTTPS_PROXY", "p:3128"}}, "https", "a.example", 443, "http://p:3128"},
    {"localhost direct", {{"HTTPS_PROXY", "http://p:1"}}, "https", "localhost", 443, ""},
    {"loopback direct", {{"HTTPS_PROXY", "http://p:1"}}, "https", "127.0.0.9", 443, ""},
    {"IPv6 loopback direct", {{"HTTPS_PROXY", "http://p:1"}}, "https", "[::1]", 443, ""},
    {"star exempts all", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https",
     "a.example", 443, ""},
    {"domain and subdomain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.org, example.com"}},
     "https", "sub.example.com", 443, ""},
    {"domain itself", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "https",
     "EXAMPLE.com", 443, ""},
    {"dot form: not itself", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
     "https", "example.com", 443, "http://p:1"},
    {"dot form: subdomain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
     "https", "a.example.com", 443, ""},
    {"suffix is not a domain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}},
     "https", "example.com", 443, "http://p:1"},
    {"port must match", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}},
     "https", "example.com", 443, "http://p:1"},
    {"port matches", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:31877"}}, "https",
     "example.com", 31877, ""},
    {"CIDR", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https", "10.2.3.4",
     443, ""},
    {"CIDR miss", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https",
     "11.2.3.4", 443, "http://p:1"},
    {"IP entry", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[2001:db8::1]:443"}}, "https",
     "[2001:db8::1]", 443, ""},
    {"empty entries ignored", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ", ,"}}, "https",
     "a.example", 443, "http://p:1"},
};

TEST(ProxyFromEnvironment, Table) {
  for (const Case& c : cases) {
    // Gives nullopt for a name that the row does not set, so that unset stays distinct from set
    // but empty.
    EnvironmentLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // The rows share this line, so the name tells which one failed.
    EXPECT_EQ(proxyFromEnvironment(c.scheme, c.host, c.port, env), c.want) << c.name;
  }
}

}  // namespace
}  // namespace net
