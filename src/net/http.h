// The one HTTP client of the program: per-client limits, proxy choice, no redirects followed,
// streaming bodies read under the request's context.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace net {

using base::Duration;
using base::Error;
using base::Result;

namespace errors {
// A request that could not be made from what was given (bad URL, bad method).
inline const Error invalidRequest = Error::make("invalid request");
// Any failure on the way: resolving, connecting, TLS, the exchange itself.
inline const Error transport = Error::make("transport failure");
// One of the client's own limits ran out. It is a deadline, so `is(e, deadlineExceeded)` holds.
inline const Error timeout = Error::wrap(base::errors::deadlineExceeded, "request timed out");
// A body had more bytes than the reader allowed.
inline const Error bodyTooLarge = Error::make("response body too large");
}  // namespace errors

// How a client chooses its proxy.
enum class ProxyMode {
  environment,  // as the process environment says (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, lower case too)
  none,         // always direct
  fixed,        // always through ClientOptions::proxyUrl
};

struct ClientOptions {
  // Zero means no limit. The overall limit covers the whole exchange, body reading included.
  Duration overallLimit{};
  Duration connectLimit{};
  Duration tlsHandshakeLimit{};
  // From the request being sent until the response headers are complete.
  Duration responseHeaderLimit{};
  ProxyMode proxy = ProxyMode::environment;
  std::string proxyUrl;  // "http://127.0.0.1:7890" with ProxyMode::fixed
  bool keepAlive = true;
  bool http2 = true;  // offered through ALPN when the build has HTTP/2
  // How many bytes one receive from the socket may take; zero leaves the library's default
  // (16 KiB). A client that reads replies of megabytes gets through them in fewer, larger steps.
  std::size_t receiveBuffer = 0;

  // Test seams, never set by the product: a CA file trusted instead of the system's roots, and
  // connection overrides "host:port:address:port2" (connect to address:port2 wherever host:port
  // is asked for, TLS still checking host), so that test certificates can name hosts and a
  // local server can stand in for a fixed port.
  std::string testCaFile;
  std::vector<std::string> testConnectTo;
};

// Header fields in order; names compare without regard to ASCII case. A value may be a secret
// (the controller's bearer token): every text is zeroed when a field is replaced or dropped.
class Headers {
 public:
  Headers() = default;
  ~Headers();
  Headers(const Headers&) = default;
  Headers(Headers&&) noexcept = default;
  Headers& operator=(const Headers& other);
  Headers& operator=(Headers&& other) noexcept;

  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The Content-Length field as a number: none when it is missing or not a plain decimal number.
std::optional<std::uint64_t> contentLength(const Headers& headers);

struct Request {
  Request() = default;
  // Zeroes the URL, which may carry a subscription link's token.
  ~Request();
  Request(Request&&) noexcept = default;
  Request& operator=(Request&& other) noexcept;

  std::string method = "GET";
  std::string url;
  Headers headers;
  // Held in a buffer that is wiped when the request is dropped (passwords travel here).
  base::SecretBuffer body;
};

// A response body, read as it arrives under the context of its request. Buffered bytes are
// wiped when they are consumed or dropped.
class Body {
 public:
  virtual ~Body() = default;
  // Up to n bytes; 0 at the end of the body.
  virtual Result<std::size_t> read(std::uint8_t* out, std::size_t n) = 0;
  // The whole rest; errors::bodyTooLarge as soon as more than `limit` bytes arrive (the rest is
  // not read).
  Result<base::SecretBuffer> readAll(std::size_t limit);
  // The next line without its "\n" (and a "\r" before it); std::nullopt at the end of the body.
  // A line longer than `maxLength` fails with errors::bodyTooLarge. A last line without a line
  // feed is returned as a line.
  Result<std::optional<std::string>> readLine(std::size_t maxLength);
  // Ends the transfer; reading afterwards reports the end. Idempotent.
  virtual void close() = 0;

 protected:
  // Bytes read ahead by readLine that later reads return first.
  base::SecretBuffer pending_;
  std::size_t pendingOffset_ = 0;
  Result<std::size_t> readBuffered(std::uint8_t* out, std::size_t n);
};

struct Response {
  int status = 0;
  Headers headers;
  std::unique_ptr<Body> body;  // never null after a successful send
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and returns once the response headers are complete. The body stays open
  // until the response is dropped or closed. Cancelling `ctx` aborts the exchange at any stage.
  // Errors: errors::invalidRequest, or a transport failure that wraps errors::transport,
  // errors::timeout, or the context's own error (canceled / deadlineExceeded).
  virtual Result<Response> send(const base::Context& ctx, Request request) = 0;
};

std::shared_ptr<Client> newClient(ClientOptions options);

// Called by newClient on every client's options. The library's definition (its own object,
// no_test_seams.cpp) changes nothing; only an end-to-end test build of the program links a
// definition of its own, which the linker then takes instead, so a release build carries none.
void applyTestBuildSeams(ClientOptions& options);

// Whether the build's HTTP backend speaks HTTP/2.
bool http2Available();

}  // namespace net
