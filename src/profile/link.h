// Subscription links of this service: validation and normal form, and the client kinds.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace profile {

// Links longer than this (after surrounding white space is removed) are refused.
inline constexpr std::size_t maxLinkLength = 4096;

// The normalised link: scheme in lower case, surrounding white space gone, host, path and query
// as parsed. Fails with errors::invalidLink.
base::Result<std::string> ValidateURL(std::string_view text);

// The link checks behind ValidateURL, Fetch and Watch: "https", a service host with the explicit
// service port, "/sub/" + token, a query that names no key twice, no user information and no
// fragment. Fails with errors::invalidLink.
base::Result<base::Url> parseURL(std::string_view text);

// Whether "host:port" names a service host on the service port (host letters in any case).
bool subscriptionOrigin(std::string_view hostWithPort);

// The class sent to the server for a client kind ("windows" → "desktop"); kinds compare byte
// for byte. Fails with errors::invalidParameters.
base::Result<std::string_view> clientClass(std::string_view kind);

}  // namespace profile
