// A small HTTP proxy on 127.0.0.1 for tests of clients that go through a proxy.
//
// It answers `CONNECT host:port` by tunnelling bytes both ways, and forwards absolute-URI
// requests (`GET http://host:port/path HTTP/1.1`) in origin form with `Connection: close`.
// Targets are reached through a remap table ("svc.test:443" → a local port); a target that is
// not in the table is reached only when its host is 127.0.0.1 or localhost, anything else gets
// 502, so tests never leave the machine. Every target asked for is recorded.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

// One request the proxy received.
struct ProxyTarget {
  std::string method;              // CONNECT, GET, ...
  std::string target;              // as sent: "host:port" for CONNECT, the absolute URI otherwise
  std::string authority;           // "host:port" looked up in the remap table (port 80 when absent)
  std::string proxyAuthorization;  // the Proxy-Authorization header, empty when absent
  bool reached = false;            // the proxy connected to the target
};

struct ProxyOptions {
  // "host:port" → port on 127.0.0.1.
  std::map<std::string, int> remap;
  // A tunnel with no byte either way for this long is closed.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // Connections served at the same time; more are refused by closing them.
  int maxConnections = 64;
};

namespace errors {
inline const base::Error proxyStart = base::Error::make("test proxy did not start");
}  // namespace errors

class ConnectProxy {
 public:
  static base::Result<std::unique_ptr<ConnectProxy>> start(const ProxyOptions& options = {});

  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy();  // stops

  // Closes the listener and every open connection and joins all threads. Idempotent.
  void stop();

  int port() const;

  // Replaces the remap table, or adds one entry; open tunnels keep their target.
  void setRemap(std::map<std::string, int> remap);
  void addRemap(const std::string& authority, int localPort);
  std::map<std::string, int> remap() const;

  std::vector<ProxyTarget> targets() const;
  void clearTargets();

 private:
  struct Impl;
  explicit ConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
