// The client side of the test servers that ctest starts as fixtures (fw-test-server,
// fw-service-double): finding a server's ready line and calling its control endpoint. Header
// only and portable, so the native tests and the Windows tests under Wine share it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "net/http.h"

namespace testsupport {

inline bool underWine() {
#ifdef _WIN32
  return true;  // the Windows test executables run only under Wine here
#else
  return false;
#endif
}

// Fixture paths are Unix paths; under Wine the Z: drive is the Unix root.
inline std::string localPath(std::string path) {
  if (underWine() && !path.empty() && path.front() == '/') return "Z:" + path;
  return path;
}

// The folder that ctest gave the fixtures (FW_TEST_SERVERS), or "" outside ctest.
inline std::string fixtureRoot() {
  const char* root = std::getenv("FW_TEST_SERVERS");
  return root ? std::string(root) : std::string();
}

// The key=value words of the ready line of the server in FW_TEST_SERVERS/name; empty when
// none runs there. Paths among the values are made local.
inline std::map<std::string, std::string> readyLine(const std::string& name) {
  std::map<std::string, std::string> words;
  std::string root = fixtureRoot();
  if (root.empty()) return words;
  std::ifstream in(localPath(root + "/" + name + "/ready"));
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string value = word.substr(eq + 1);
    words[word.substr(0, eq)] = value.starts_with("/") ? localPath(value) : value;
  }
  if (!words.empty()) words["dir"] = localPath(root + "/" + name);
  return words;
}

inline int portOf(const std::map<std::string, std::string>& ready, const std::string& key) {
  auto it = ready.find(key);
  return it == ready.end() ? 0 : std::atoi(it->second.c_str());
}

// Calls on a server's plain-HTTP control endpoint.
class ControlClient {
 public:
  explicit ControlClient(int port)
      : port_(port), client_(net::newClient({.proxy = net::ProxyMode::none, .keepAlive = false})) {}

  // Status and body; status 0 with the error text when the call failed.
  std::pair<int, std::string> call(const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    net::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.body = base::SecretBuffer::copyOf(body);
    if (!body.empty()) r.headers.add("Content-Type", "application/json");
    auto res = client_->send(base::Context::background(), std::move(r));
    if (!res) return {0, res.error().text()};
    auto all = res->body->readAll(64 << 20);
    return {res->status, all ? std::string(all->view()) : std::string()};
  }

 private:
  int port_;
  std::shared_ptr<net::Client> client_;
};

}  // namespace testsupport
