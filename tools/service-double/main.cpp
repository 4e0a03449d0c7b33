// fw-service-double: the scripted subscription service as a process. The command line and the
// protocols are in protocol.h.
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "protocol.h"
#include "script.h"
#include "service.h"
#include "support/daemon_process.h"
#include "support/test_ca.h"

namespace {

using namespace servicedouble;
namespace fs = std::filesystem;

struct Args {
  fs::path dir;
  std::vector<std::string> hosts;
  fs::path script;
  bool tls12 = false;
  fs::path cert, key, ca;
  bool useStdin = true;
  int lifetimeSeconds = 3600;
  std::string unlockHost;
  std::string blockedPassword{protocol::defaultBlockedPassword};
};

constexpr const char* usage =
    "usage: fw-service-double --dir DIR --hosts h1[,h2...] [--script FILE] [--tls12]\n"
    "         [--cert PEM --key PEM [--ca PEM]] [--no-stdin] [--lifetime SECONDS]\n"
    "         [--unlock-host HOST] [--blocked-password TEXT]\n";

// Fills args from the command line and returns false for one that cannot be used. The two plain
// flags are handled before the value check, so they may come last; every other option takes the
// next argument as its value, whatever it looks like.
bool parseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool hasValue = i + 1 < argc;
    std::string value = hasValue ? argv[i + 1] : "";
    if (arg == "--tls12") {
      args.tls12 = true;
      continue;
    }
    if (arg == "--no-stdin") {
      args.useStdin = false;
      continue;
    }
    if (!hasValue) return false;
    ++i;
    if (arg == "--dir") {
      args.dir = value;
    } else if (arg == "--hosts") {
      // A repeated --hosts replaces the earlier list instead of adding to it. Empty pieces are
      // dropped, so "a,,b" gives a and b, and "," leaves no host, which the check after the loop
      // refuses.
      args.hosts.clear();
      for (std::string_view host : base::split(value, ",")) {
        if (!host.empty()) args.hosts.emplace_back(host);
      }
    } else if (arg == "--script") {
      args.script = value;
    } else if (arg == "--cert") {
      args.cert = value;
    } else if (arg == "--key") {
      args.key = value;
    } else if (arg == "--ca") {
      args.ca = value;
    } else if (arg == "--lifetime") {
      auto seconds = base::parseUint(value, 31);
      if (!seconds) return false;
      args.lifetimeSeconds = static_cast<int>(*seconds);
    } else if (arg == "--unlock-host") {
      args.unlockHost = value;
    } else if (arg == "--blocked-password") {
      args.blockedPassword = value;
    } else {
      return false;
    }
  }
  if (args.dir.empty() || args.hosts.empty() || args.blockedPassword.empty()) return false;
  // A certificate and its key are given together or not at all, and a CA file needs a certificate
  // beside it. run() relies on this when it looks at the certificate alone to choose between given
  // and generated files.
  if (args.cert.empty() != args.key.empty() || (!args.ca.empty() && args.cert.empty())) {
    return false;
  }
  // The default is filled in after the loop, so the order of --hosts and --unlock-host does not
  // matter. A name given explicitly must match one of the hosts, ignoring ASCII case.
  if (args.unlockHost.empty()) args.unlockHost = args.hosts.front();
  return std::any_of(args.hosts.begin(), args.hosts.end(), [&](const std::string& h) {
    return base::equalFoldAscii(h, args.unlockHost);
  });
}

base::Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(base::newError("cannot open the file"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Falls back to the path as given when the working directory cannot be resolved, so it does not
// fail on that account.
fs::path absolutePath(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return ec ? path : out.lexically_normal();
}

// A server listening on 127.0.0.1 on its own thread.
class Listener {
 public:
  // Keeps only a reference, so the server must outlive the listener.
  explicit Listener(httplib::Server& server) : server_(server) {}
  ~Listener() { stop(); }

  // The port, or 0 when it does not listen.
  int start() {
    // Binding happens on the calling thread, before the accept loop starts, so the port is known
    // and a failed bind leaves no thread behind.
    int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 0;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect once the listener runs.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server_.is_running() ? port : 0;
  }

  // May run more than once: run() calls it explicitly and the destructor calls it again, when the
  // thread is no longer joinable.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server& server_;
  std::thread thread_;
};

// Must be applied before the server starts to listen, since httplib calls the queue factory at
// that point. httplib owns and deletes the pool it returns.
void tune(httplib::Server& server, int threads) {
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Short idle keep-alive so that stopping does not wait long for idle connections.
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
}

// Prepares the certificate files, the script, both servers and their listeners in that order, then
// serves until announceAndServe returns. A failed step prints its reason and returns 1 before the
// ready line is announced.
int run(const Args& args, int signalFd) {
  fs::path dir = absolutePath(args.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);

  fs::path certFile, keyFile, caFile;
  if (!args.cert.empty()) {
    certFile = absolutePath(args.cert);
    keyFile = absolutePath(args.key);
    caFile = absolutePath(args.ca.empty() ? args.cert : args.ca);
  } else {
    auto files = testsupport::makeTestCertificates(dir, args.hosts);
    if (!files) {
      std::cerr << "fw-service-double: " << files.error().text() << "\n";
      return 1;
    }
    certFile = files->certFile;
    keyFile = files->keyFile;
    caFile = files->caFile;
  }

  Service service({.hosts = args.hosts,
                   .unlockHost = args.unlockHost,
                   .blockedPassword = args.blockedPassword});
  if (!args.script.empty()) {
    auto text = readFile(args.script);
    // An unreadable file and an invalid script end in the same err, so one message covers both, as
    // well as a script that setScript refuses.
    auto script = text ? scriptFromJson(*text) : base::Result<Script>(base::fail(text.error()));
    base::Error err = script ? service.setScript(std::move(*script)) : script.error();
    if (err) {
      std::cerr << "fw-service-double: " << args.script.string() << ": " << err.text() << "\n";
      return 1;
    }
  }

  std::string cert = certFile.string(), key = keyFile.string();
  bool tls12Max = args.tls12;
  // httplib runs this callback inside the constructor, and a false result makes is_valid() false.
  // The chain is tried first because the key check compares the key with the certificate already
  // loaded.
  httplib::SSLServer https([&](SSL_CTX& ctx) {
    return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1 &&
           SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
           (!tls12Max || SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION) == 1);
  });
  if (!https.is_valid()) {
    // A failed load leaves entries in OpenSSL's error queue for this thread; they are dropped so
    // that a later call does not report them as its own.
    ERR_clear_error();
    std::cerr << "fw-service-double: certificate " << cert << " or key " << key << " not usable\n";
    return 1;
  }
  // Each open event stream keeps one worker.
  tune(https, 64);
  service.serveOn(https);
  httplib::Server control;
  tune(control, 16);
  service.controlOn(control);

  // Declared after the service and both servers, so on any return the listeners are destroyed
  // first and join their threads while the servers still exist.
  Listener httpsListener(https), controlListener(control);
  int httpsPort = httpsListener.start();
  // The control server is started only once the HTTPS one listens; a 0 here leads to the same
  // error exit.
  int controlPort = httpsPort > 0 ? controlListener.start() : 0;
  if (httpsPort <= 0 || controlPort <= 0) {
    std::cerr << "fw-service-double: cannot listen on 127.0.0.1\n";
    service.stop();
    return 1;
  }

  // For ports 40001 and 40002 the line reads "ready https=40001 control=40002 ca=/tmp/d/ca.pem".
  // The path comes last, so a space in it does not hide another field.
  std::string ready = std::string(protocol::readyPrefix) + "https=" + std::to_string(httpsPort) +
                      " control=" + std::to_string(controlPort) + " ca=" + caFile.string() + "\n";
  fs::path readyPath = dir / std::string(protocol::readyFile);
  int status = testsupport::announceAndServe("fw-service-double", readyPath, ready, signalFd,
                                             args.useStdin, args.lifetimeSeconds);

  // Streams and delays end first, so no worker holds the servers' stops.
  service.stop();
  controlListener.stop();
  httpsListener.stop();
  // The overload with an error code does not throw, so a ready file that is already gone does not
  // change the exit status.
  fs::remove(readyPath, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  return testsupport::serverMain(
      usage, [&] { return parseArgs(argc, argv, args); },
      [&](int signalFd) { return run(args, signalFd); });
}
