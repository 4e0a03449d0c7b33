// Fetching the subscription from the subscription server.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "net/http.h"
#include "profile/config.h"

namespace profile {

// The subscription of a link for a client kind, checked with `parse`. The context bounds the
// whole exchange together with the fetch client's own 20-second limit. The caller wipes the
// returned bytes after use: they carry the account's credentials.
//
// Errors: errors::invalidLink, errors::invalidParameters (unknown kind), errors::unreachable
// (transport or reading), errors::unauthorized (401, 403, 404, 410), an error wrapping
// errors::httpStatus (any other status than 200; redirects are not followed), or the error of
// `parse`.
base::Result<base::SecretBuffer> Fetch(const base::Context& ctx, std::string_view link,
                                       std::string_view kind);

// Fetch with a given client (tests give one with their own CA and connection overrides).
base::Result<base::SecretBuffer> fetch(const base::Context& ctx, net::Client& client,
                                       std::string_view link, std::string_view kind);

// Fetch that keeps the tree its check read, so that the refresh parses the text once. A context
// that ended while the reply was read or checked gives errors::unreachable, as a transport
// that ends with it does: the deadline bounds the check of an expensive reply too.
base::Result<Subscription> FetchSubscription(const base::Context& ctx, std::string_view link,
                                             std::string_view kind);
base::Result<Subscription> fetchSubscription(const base::Context& ctx, net::Client& client,
                                             std::string_view link, std::string_view kind);

// The fetch client: 20 seconds per request in all, a proxy only when the process environment
// names one, connections reused.
net::ClientOptions fetchClientOptions();

}  // namespace profile
