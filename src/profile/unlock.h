// The application password check against the service's unlock server.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace profile {

// Longest password the check sends, in bytes.
inline constexpr std::size_t maxUnlockPasswordLength = 512;

// No error when the unlock server accepted the password. The password is sent byte for byte;
// it is not kept.
//
// Errors: errors::invalidPassword (empty, over 512 bytes, not UTF-8, or the server said 400),
// errors::wrongPassword (401), errors::tooManyAttempts (429), errors::unlockUnavailable (no
// request, transport failure, time limits, cancellation, any other status).
base::Error VerifyUnlockPassword(const base::Context& ctx, std::string_view password);

// The same check with a given client.
base::Error verifyUnlock(const base::Context& ctx, net::Client& client, std::string_view password);

// The unlock client: 15 seconds per request in all, 8 for the TLS handshake, 12 waiting for the
// response headers, always direct, HTTP/2 when the server offers it.
net::ClientOptions unlockClientOptions();

// "https://" + first service host + ":" + port + "/vpn-unlock/v1".
std::string unlockUrl();

}  // namespace profile
