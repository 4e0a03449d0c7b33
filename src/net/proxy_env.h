// The proxy a request takes when the process environment chooses: HTTPS_PROXY for https and
// HTTP_PROXY for http (upper case first, then lower case), never for localhost or a loopback
// address, and not for hosts that NO_PROXY names (a "*", IP addresses, CIDR prefixes, domains
// with their subdomains, ".domain" for subdomains only, each with an optional port).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> systemEnvironment(const char* name);

// The proxy URL for a request to scheme://host:port, or "" for a direct connection. A proxy
// given without a scheme is taken as http://.
std::string proxyFromEnvironment(std::string_view scheme, std::string_view host, int port,
                                 const EnvironmentLookup& env);

}  // namespace net
