// A scripted HTTPS (or plain HTTP) server on 127.0.0.1 for tests of HTTP clients.
//
// Each test gives the server a route script: a list of routes, each saying how to answer
// requests with a method and path (status, headers, body, delays, streaming, dropped
// connections, never answering, redirects). The server records every request it receives.
// It listens on an ephemeral port of 127.0.0.1 only and stops when destroyed; stopping wakes
// every delayed or held answer at once, so no test waits for a script to run out.
//
// Route scripts can also be given as JSON (routesFromJson), so a test in another process (the
// Windows tests under Wine, through fw-test-server) scripts the same server. The JSON form of a
// route is an object whose keys are the Route fields below, durations in milliseconds:
//
//   {"method": "GET", "path": "/profile", "status": 200,
//    "headers": {"X-Name": "value"}            (or [["Set-Cookie", "a=1"], ["Set-Cookie", "b=2"]]),
//    "contentType": "text/plain", "body": "text" | "bodyBase64": "AAEC" | "bodySize": 9437184,
//    "pieces": ["data: 1\n\n", "data: 2\n\n"], "pieceSize": 1024, "pieceDelayMs": 50,
//    "chunked": true, "headerDelayMs": 100, "abortAfter": 4096, "hold": true,
//    "redirect": "https://b.test:1234/next", "times": 1}
//
// Every key is optional except "path"; unknown keys are rejected so typos surface. A request is
// recorded as JSON by requestsToJson:
//
//   {"sequence": 7, "scheme": "https", "method": "POST", "path": "/a%20b", "query": "x=1",
//    "headers": {"content-type": "text/plain", ...}, "body": "...", "bodyBase64": "..."}
//
// where header names are lower case and repeated headers are joined by ", "; "body" is the body
// as text (invalid UTF-8 replaced by U+FFFD) and "bodyBase64" its exact bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace testsupport {

using Header = std::pair<std::string, std::string>;

// How to answer the requests a route matches.
struct Route {
  // The request method; "*" matches any. A GET route also answers HEAD.
  std::string method = "GET";
  // The raw request path without the query, compared exactly; a trailing '*' matches any rest.
  std::string path;
  int status = 200;
  std::vector<Header> headers;
  // Sent as Content-Type unless `headers` has one. When empty, httplib still sends text/plain
  // with a body that is not streamed.
  std::string contentType = "text/plain";

  // The body: `pieces` when given, else a generated body of `bodySize` bytes (generatedBody)
  // when given, else `body`.
  std::string body;
  std::optional<std::uint64_t> bodySize;
  std::vector<std::string> pieces;
  // Splits `body` or the generated body into pieces of this many bytes. 0: `body` is one piece
  // and a generated body goes in 64 KiB pieces.
  std::size_t pieceSize = 0;
  // Pause before every piece but the first.
  std::chrono::milliseconds pieceDelay{0};
  // Transfer-Encoding: chunked instead of Content-Length.
  bool chunked = false;

  // Pause before the status line.
  std::chrono::milliseconds headerDelay{0};
  // Drops the connection once this many body bytes are sent. A chunked body then never gets
  // its last chunk, even when all bytes are out; a Content-Length body that is complete is not
  // cut.
  std::optional<std::uint64_t> abortAfter;
  // Never answers: the request is held until the server stops (or ServerOptions::maxHold) and
  // the connection is then dropped without a byte of answer.
  bool hold = false;
  // Sent as Location; a status that is not 3xx becomes 302.
  std::string redirect;
  // Answers this many requests, then no longer matches (0: no limit). Lets a script answer
  // a first attempt differently from a retry.
  int times = 0;
};

// One request as the server received it.
struct RecordedRequest {
  // Increases across every server in the process, so lists from several servers merge in order.
  std::uint64_t sequence = 0;
  bool tls = false;
  std::string method;
  // The request target as sent: the path before '?' and the query after it, not decoded.
  std::string path;
  std::string query;
  std::vector<Header> headers;
  std::string body;

  // The first value of a header, the name compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ServerOptions {
  bool tls = true;
  // The certificate and key for TLS (caFile is not used by the server).
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  // Offers TLS 1.2 at most, as Windows tests under Wine need (its Schannel lacks TLS 1.3).
  bool tls12Max = false;
  // TLS 1.3 only, for clients that must be shown to speak it (or not to).
  bool tls13Only = false;
  // The longest a `hold` route keeps a request.
  std::chrono::milliseconds maxHold{std::chrono::seconds(60)};
  // Connections served at the same time (each held or slow answer keeps one).
  int workerThreads = 16;
  // How long an idle keep-alive connection waits for its next request.
  int keepAliveSeconds = 5;
};

namespace errors {
inline const base::Error serverStart = base::Error::make("test server did not start");
inline const base::Error badRouteJson = base::Error::make("bad route script");
}  // namespace errors

class HttpsTestServer {
 public:
  // Starts listening on 127.0.0.1 at an ephemeral port. The script is empty: every request
  // gets 404 until routes are set.
  static base::Result<std::unique_ptr<HttpsTestServer>> start(const ServerOptions& options);

  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;
  ~HttpsTestServer();  // stops

  // Stops listening, drops every open connection (held, delayed, streaming or idle) and joins
  // every thread. Idempotent.
  void stop();

  int port() const;
  bool tls() const;
  // "https://host:port" + path (or http), for a host the client resolves to 127.0.0.1.
  std::string url(std::string_view host, std::string_view path = "") const;

  // Replaces the script (and forgets how often routes answered). The first route that matches
  // answers; a request no route matches gets 404.
  void setRoutes(std::vector<Route> routes);
  void addRoute(Route route);

  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Waits until at least `count` requests are recorded; false when the timeout passes first.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit HttpsTestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Bytes [offset, offset + length) of the generated body: 64-byte lines, each the line's own
// offset as 16 decimal digits, a space, letters, and a line feed. Every line differs, so a body
// with a piece lost, repeated or misplaced never compares equal.
std::string generatedBody(std::uint64_t offset, std::size_t length);

// A route script from its JSON form (a list of route objects, see the top of this file).
base::Result<std::vector<Route>> routesFromJson(std::string_view json);
// Recorded requests as a JSON list (see the top of this file).
std::string requestsToJson(const std::vector<RecordedRequest>& requests);

}  // namespace testsupport
