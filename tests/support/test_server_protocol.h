// fw-test-server: the test servers as a separate native process, for tests that cannot link
// them (the Windows test executables under Wine). This header only describes the protocol and
// names its constants; it includes nothing but the standard library, so both builds use it.
//
// Command line
//   fw-test-server --dir DIR --hosts a.test,b.test [--tls12 | --tls13-only] [--rsa] [--no-stdin]
//                  [--lifetime SECONDS]
//   --dir       folder for ca.pem, server.pem, server.key and the ready file (created if missing)
//   --hosts     the DNS names in the server certificate (never IP addresses: Wine's Schannel
//               matches DNS names only); clients resolve them to 127.0.0.1 themselves
//   --tls12     the HTTPS server offers TLS 1.2 at most (Wine's Schannel has no TLS 1.3)
//   --tls13-only  the HTTPS server offers TLS 1.3 and nothing older
// DIR also gets untrusted-ca.pem, a CA that signed nothing here.
//   --rsa       RSA 2048 keys instead of EC P-256
//   --no-stdin  serve until SIGTERM only; otherwise serving also ends when stdin reaches EOF
//   --lifetime  exit after this many seconds at most (default 3600)
//
// It starts, all on 127.0.0.1 at ephemeral ports: an HTTPS server, a plain HTTP server (both
// run the same route script), a CONNECT proxy, and the plain HTTP control endpoint. When ready
// it prints one line on stdout and writes the same line to DIR/ready (atomically):
//   ready https=PORT http=PORT proxy=PORT control=PORT ca=ABSOLUTE_DIR/ca.pem
// Exit status: 0 after a clean stop, 2 for a bad command line, 1 when starting failed (the
// reason on stderr, no ready line). DIR/ready is removed at exit.
//
// The proxy's remap table starts with, for every host H: H:443 and H:HTTPS_PORT → the HTTPS
// server, H:80 and H:HTTP_PORT → the HTTP server.
//
// Control endpoint (http://127.0.0.1:CONTROL), JSON bodies:
//   PUT    /routes         a JSON list of routes (format in https_test_server.h); replaces the
//                          script of both servers. 204, or 400 with the reason as text.
//   GET    /requests       the requests both servers recorded, oldest first, as a JSON list
//                          (format in https_test_server.h; "scheme" tells the server apart).
//                          ?atLeast=N&timeoutMs=T first waits up to T ms (at most 30000) until
//                          N requests are recorded, for requests that are held or in flight.
//   DELETE /requests       forgets them. 204.
//   GET    /proxy-targets  the proxy's requests as a JSON list of
//                          {"method": "CONNECT", "target": "a.test:443", "authority": "a.test:443",
//                           "proxyAuthorization": "", "reached": true}
//   DELETE /proxy-targets  forgets them. 204.
//   PUT    /proxy-remap    a JSON object {"svc.test:443": PORT, ...} that replaces the proxy's
//                          remap table (defaults included). 204, or 400.
//   GET    /proxy-remap    the remap table as that JSON object.
#pragma once

#include <string_view>

namespace testsupport::protocol {

inline constexpr std::string_view readyPrefix = "ready ";
inline constexpr std::string_view readyFile = "ready";
inline constexpr std::string_view routesPath = "/routes";
inline constexpr std::string_view requestsPath = "/requests";
inline constexpr std::string_view proxyTargetsPath = "/proxy-targets";
inline constexpr std::string_view proxyRemapPath = "/proxy-remap";

}  // namespace testsupport::protocol
