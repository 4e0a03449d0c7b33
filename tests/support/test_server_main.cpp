// fw-test-server: the HTTPS and HTTP test servers, the CONNECT proxy and a control endpoint in
// one process. The command line and the control protocol are in test_server_protocol.h.
#include <httplib.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/connect_proxy.h"
#include "support/daemon_process.h"
#include "support/https_test_server.h"
#include "support/test_ca.h"
#include "support/test_server_protocol.h"

namespace {

using namespace testsupport;
using Json = nlohmann::json;

// The dir and hosts fields start empty and have no usable default, so parseArgs turns down a
// command line that leaves either unset.
struct Args {
  std::filesystem::path dir;
  std::vector<std::string> hosts;
  bool tls12 = false;
  bool tls13Only = false;
  bool rsa = false;
  bool useStdin = true;
  int lifetimeSeconds = 3600;
};

constexpr const char* usage =
    "usage: fw-test-server --dir DIR --hosts a.test[,b.test...] [--tls12 | --tls13-only] [--rsa]"
    " [--no-stdin]"
    " [--lifetime SECONDS]\n";

// Splits at commas and drops empty items. With "a,,b" the pieces end at 1, 2 and 4: "a" is kept,
// the empty one at 2 is skipped, "b" is kept, and start becomes 5, past the size of 4, which ends
// the loop.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma find returns npos, which min cuts down to the text's size, so the
    // last item needs no code of its own.
    std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An option that takes a value but stands last on the line matches no branch and fails in the
// final else. The argument after such an option is taken as its value even if it starts with
// dashes. When an option is repeated, the last value wins.
bool parseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--dir" && hasValue) {
      args.dir = argv[++i];
    } else if (arg == "--hosts" && hasValue) {
      args.hosts = splitList(argv[++i]);
    } else if (arg == "--tls12") {
      args.tls12 = true;
    } else if (arg == "--tls13-only") {
      args.tls13Only = true;
    } else if (arg == "--rsa") {
      args.rsa = true;
    } else if (arg == "--no-stdin") {
      args.useStdin = false;
    } else if (arg == "--lifetime" && hasValue) {
      try {
        // stoi throws when the text does not begin with a number or the number does not fit an
        // int; both count as a bad command line instead of ending the process.
        args.lifetimeSeconds = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        return false;
      }
    } else {
      return false;
    }
  }
  return !args.dir.empty() && !args.hosts.empty() && args.lifetimeSeconds > 0;
}

// The pointers are null until run has started all three servers. The control handlers keep a
// reference to this struct, so it must stay in place until the control thread has been joined.
struct Servers {
  std::unique_ptr<HttpsTestServer> https;
  std::unique_ptr<HttpsTestServer> http;
  std::unique_ptr<ConnectProxy> proxy;
};

// Joins both servers' records into one list. Sorting by sequence puts the requests in one common
// order, so a test can see how HTTPS and HTTP requests followed each other.
std::vector<RecordedRequest> allRequests(const Servers& servers) {
  std::vector<RecordedRequest> all = servers.https->requests();
  std::vector<RecordedRequest> plain = servers.http->requests();
  all.insert(all.end(), plain.begin(), plain.end());
  std::sort(all.begin(), all.end(), [](const RecordedRequest& a, const RecordedRequest& b) {
    return a.sequence < b.sequence;
  });
  return all;
}

// Gives up silently: without atLeast, with a number that does not parse, or after the deadline it
// just returns, and the caller answers with whatever is recorded by then. A client therefore has
// to check the length of the list it gets.
void waitForRequests(const Servers& servers, const httplib::Request& req) {
  if (!req.has_param("atLeast")) return;
  std::size_t atLeast = 0;
  long timeoutMs = 0;
  try {
    atLeast = std::stoul(req.get_param_value("atLeast"));
    timeoutMs = req.has_param("timeoutMs") ? std::stol(req.get_param_value("timeoutMs")) : 0;
  } catch (const std::exception&) {
    return;
  }
  // The clamp limits how long a handler can be kept busy: 60000 becomes 30000, and a negative
  // value becomes 0. With 0, which is also the default, the deadline has passed at once and there
  // is no real wait.
  timeoutMs = std::clamp(timeoutMs, 0L, 30000L);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The count is the sum over both servers, so atLeast=3 is met by two HTTPS requests and one HTTP
  // request.
  while (servers.https->requests().size() + servers.http->requests().size() < atLeast &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The handlers capture servers by reference and run on httplib's threads, not on the caller's.
// They dereference the pointers without a check, so the servers must be filled in before the
// control endpoint starts to listen.
void addControlRoutes(httplib::Server& control, Servers& servers) {
  control.Put(std::string(protocol::routesPath),
              [&servers](const httplib::Request& req, httplib::Response& res) {
                auto routes = routesFromJson(req.body);
                // A script that does not parse is answered before either server is touched, so
                // both keep their old routes.
                if (!routes) {
                  res.status = 400;
                  res.set_content(routes.error().text() + "\n", "text/plain");
                  return;
                }
                // The HTTPS server must be given its routes first, because the next line moves the
                // list away.
                servers.https->setRoutes(*routes);
                servers.http->setRoutes(std::move(*routes));
                res.status = 204;
              });
  control.Get(std::string(protocol::requestsPath),
              [&servers](const httplib::Request& req, httplib::Response& res) {
                waitForRequests(servers, req);
                res.set_content(requestsToJson(allRequests(servers)), "application/json");
              });
  control.Delete(std::string(protocol::requestsPath),
                 [&servers](const httplib::Request&, httplib::Response& res) {
                   servers.https->clearRequests();
                   servers.http->clearRequests();
                   res.status = 204;
                 });
  control.Get(std::string(protocol::proxyTargetsPath), [&servers](const httplib::Request&,
                                                                  httplib::Response& res) {
    Json list = Json::array();
    for (const ProxyTarget& t : servers.proxy->targets()) {
      list.push_back({{"method", t.method},
                      {"target", t.target},
                      {"authority", t.authority},
                      {"proxyAuthorization", t.proxyAuthorization},
                      {"reached", t.reached}});
    }
    // The strings come from what clients sent and may not be valid UTF-8. By default dump throws
    // on such bytes; the replace handler writes a replacement character instead.
    res.set_content(list.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  });
  control.Delete(std::string(protocol::proxyTargetsPath),
                 [&servers](const httplib::Request&, httplib::Response& res) {
                   servers.proxy->clearTargets();
                   res.status = 204;
                 });
  control.Put(std::string(protocol::proxyRemapPath),
              [&servers](const httplib::Request& req, httplib::Response& res) {
                std::map<std::string, int> remap;
                try {
                  Json doc = Json::parse(req.body);
                  // Throws a Json::exception, as parse does, when the body is no object or a value
                  // is no number. The proxy's table is changed only after this has succeeded, so a
                  // bad body leaves the old one in force.
                  remap = doc.get<std::map<std::string, int>>();
                } catch (const Json::exception& e) {
                  res.status = 400;
                  res.set_content(std::string("bad remap table: ") + e.what() + "\n", "text/plain");
                  return;
                }
                servers.proxy->setRemap(std::move(remap));
                res.status = 204;
              });
  control.Get(std::string(protocol::proxyRemapPath),
              [&servers](const httplib::Request&, httplib::Response& res) {
                res.set_content(Json(servers.proxy->remap()).dump(), "application/json");
              });
}

// Start-up goes from certificates to servers, then control endpoint, then ready line, since each
// step needs results of the earlier ones. A failure before the announcement returns 1, and the
// servers already started are released by their owners.
int run(const Args& args, int signalFd) {
  std::error_code ec;
  // The ready line carries the CA file's path, which another process with a different working
  // directory must be able to open, hence the absolute form.
  std::filesystem::path dir = std::filesystem::absolute(args.dir, ec);
  if (ec) dir = args.dir;

  CertificateOptions certOptions;
  certOptions.keyType = args.rsa ? KeyType::rsa2048 : KeyType::ecP256;
  auto files = makeTestCertificates(dir, args.hosts, certOptions);
  if (!files) {
    std::cerr << "fw-test-server: " << files.error().text() << "\n";
    return 1;
  }
  // A CA that signed nothing here, for clients that must refuse the server's certificate.
  if (auto untrusted = makeUntrustedCa(dir); !untrusted) {
    std::cerr << "fw-test-server: " << untrusted.error().text() << "\n";
    return 1;
  }

  Servers servers;
  ServerOptions httpsOptions;
  httpsOptions.certFile = files->certFile;
  httpsOptions.keyFile = files->keyFile;
  httpsOptions.tls12Max = args.tls12;
  httpsOptions.tls13Only = args.tls13Only;
  auto https = HttpsTestServer::start(httpsOptions);
  ServerOptions httpOptions;
  httpOptions.tls = false;
  auto http = HttpsTestServer::start(httpOptions);
  std::map<std::string, int> remap;
  // The ports can be read only if both servers started; otherwise the table stays empty and the
  // loop below reports the error. With ports 40001 and 40002, host a.test gets a.test:443 and
  // a.test:40001 for HTTPS, a.test:80 and a.test:40002 for HTTP.
  if (https && http) {
    for (const std::string& host : args.hosts) {
      remap[host + ":443"] = (*https)->port();
      remap[host + ":" + std::to_string((*https)->port())] = (*https)->port();
      remap[host + ":80"] = (*http)->port();
      remap[host + ":" + std::to_string((*http)->port())] = (*http)->port();
    }
  }
  ProxyOptions proxyOptions;
  proxyOptions.remap = remap;
  auto proxy = ConnectProxy::start(proxyOptions);
  // A server that started contributes an empty error, which tests as false, so the first real
  // failure is printed. The results may be dereferenced only after this loop.
  for (const base::Error& err :
       {https ? base::Error{} : https.error(), http ? base::Error{} : http.error(),
        proxy ? base::Error{} : proxy.error()}) {
    if (err) {
      std::cerr << "fw-test-server: " << err.text() << "\n";
      return 1;
    }
  }
  servers.https = std::move(*https);
  servers.http = std::move(*http);
  servers.proxy = std::move(*proxy);

  httplib::Server control;
  // One request per connection: stop then never waits for a client's idle keep-alive.
  control.set_keep_alive_max_count(1);
  addControlRoutes(control, servers);
  // Binding on this thread makes the port known for the ready line before the accept loop runs in
  // its own thread.
  int controlPort = control.bind_to_any_port("127.0.0.1");
  if (controlPort <= 0) {
    std::cerr << "fw-test-server: cannot listen for control on 127.0.0.1\n";
    return 1;
  }
  std::thread controlThread([&control] { control.listen_after_bind(); });
  // The ready line should not go out before the control loop runs. The wait is bounded at 10000
  // naps of 1 ms, so at least ten seconds.
  for (int i = 0; i < 10000 && !control.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string ready =
      std::string(protocol::readyPrefix) + "https=" + std::to_string(servers.https->port()) +
      " http=" + std::to_string(servers.http->port()) +
      " proxy=" + std::to_string(servers.proxy->port()) +
      " control=" + std::to_string(controlPort) + " ca=" + files->caFile.string() + "\n";
  std::filesystem::path readyPath = dir / std::string(protocol::readyFile);
  int status = announceAndServe("fw-test-server", readyPath, ready, signalFd, args.useStdin,
                                args.lifetimeSeconds);

  // The control endpoint goes first and its thread is joined, so no handler is still using the
  // servers while they are stopped.
  control.stop();
  controlThread.join();
  servers.proxy->stop();
  servers.https->stop();
  servers.http->stop();
  // The overload with an error code does not throw, so a failed removal cannot change the exit
  // status.
  std::filesystem::remove(readyPath, ec);
  return status;
}

}  // namespace

// Both lambdas share args by reference: the first fills it and the second reads it, so parsing has
// to come before run.
int main(int argc, char** argv) {
  Args args;
  return testsupport::serverMain(
      usage, [&] { return parseArgs(argc, argv, args); },
      [&](int signalFd) { return run(args, signalFd); });
}
