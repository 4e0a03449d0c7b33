/*
 * Answers HTTP requests from a list of routes through httplib, and converts routes and recorded
 * requests from and to JSON. Each request enters ScriptState::handle on an httplib worker, is
 * recorded, takes the first matching route, and is then held, delayed or answered, with BodySender
 * feeding streamed bodies piece by piece. Workers and test threads share one ScriptState, whose
 * mutex and condition variable carry new requests to waitForRequests and the stop signal to
 * sleeping handlers. Connections are cut by shutting their sockets down, found through
 * /proc/self/fd where httplib gives no handle. start must bind and see the listener running before
 * it returns, and stop wakes the sleepers before it joins.
 */
#include "support/https_test_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

std::atomic<std::uint64_t> nextSequence{1};

// The casts matter: std::tolower is undefined for a negative char, which a header byte above 127
// can be.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// With the pattern "/a*" the first two characters are compared, so "/a" and "/abc" match. The path
// "/" does not, since compare shortens its range to the one character there is.
bool pathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

// Methods compare with case. A HEAD answered by a GET route also uses up one of that route's
// `times`.
bool methodMatches(const std::string& pattern, const std::string& method) {
  return pattern == "*" || pattern == method || (method == "HEAD" && pattern == "GET");
}

// A duplicate of this process's descriptor n, or -1 when n is closed. Taken atomically, the
// duplicate stays the socket n named at that instant even when httplib closes n meanwhile and
// the number is reused. pidfd_getfd rather than dup keeps ThreadSanitizer from reporting the
// look at a descriptor another thread may be closing.
int duplicateDescriptor(int n) {
  // Opened once and kept for the life of the process; the static makes the first call from several
  // threads open a single pidfd.
  static const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (self >= 0) {
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, self, n, 0));
    // EBADF is a real answer, that n is closed. Other errors mean the kernel lacks or refuses the
    // call, and fcntl below does the work instead.
    if (copy >= 0 || errno == EBADF) return copy;
  }
  return fcntl(n, F_DUPFD_CLOEXEC, 0);
}

// Calls f(socket, localPort, peerPort) with a duplicate of every connected IPv4 socket of the
// process until f returns true. httplib gives handlers no socket, so connections are found by
// their addresses; shutting a duplicate down shuts the connection down.
template <class F>
void forEachConnectedSocket(F f) {
  // The numbers are collected before any duplicate is made, so the walk does not meet descriptors
  // it opened itself. An unreadable directory sets ec and leaves the list empty.
  std::vector<int> numbers;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    try {
      numbers.push_back(std::stoi(entry.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  for (int n : numbers) {
    int fd = duplicateDescriptor(n);
    if (fd < 0) continue;
    struct stat st {};
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    bool done = false;
    // A listening socket has no peer, so getpeername fails and it is passed over. Files and pipes
    // fall out at S_ISSOCK.
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
        local.sin_family == AF_INET && peer.sin_family == AF_INET) {
      done = f(fd, ntohs(local.sin_port), ntohs(peer.sin_port));
    }
    // Closes just the duplicate; httplib still owns its own descriptor. f must therefore not keep
    // fd after it returns.
    close(fd);
    if (done) return;
  }
}

// Cuts the connection under httplib: whatever it writes afterwards fails, and it closes.
void dropConnection(const httplib::Request& req) {
  // A TLS request carries its SSL object, which names the socket directly. It is shut down and not
  // closed, because httplib closes it later.
  if (req.ssl != nullptr) {
    shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
    return;
  }
  forEachConnectedSocket([&](int fd, int localPort, int peerPort) {
    // Both ports are needed, as a client in the same process has a socket with the same pair
    // swapped. With the server on 40000 and the client on 50000, only the socket with local 40000
    // and peer 50000 is the server's end.
    if (localPort != req.local_port || peerPort != req.remote_port) return false;
    shutdown(fd, SHUT_RDWR);
    return true;
  });
}

// Cuts every connection the server on `port` accepted. httplib's stop closes only the
// listener; a connection idle between keep-alive requests or still in its TLS handshake would
// hold a worker for seconds.
void dropConnectionsTo(int port) {
  forEachConnectedSocket([&](int fd, int localPort, int) {
    if (localPort == port) shutdown(fd, SHUT_RDWR);
    // Returning false keeps the walk going after a match, since many connections can share the
    // server's port.
    return false;
  });
}

std::string base64Encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Yields the exact bytes or badRouteJson. A length that is not a multiple of 4 is refused before
// decoding, and characters outside the alphabet make EVP_DecodeBlock return a negative number.
base::Result<std::string> base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return base::fail(base::wrapError("bodyBase64", errors::badRouteJson));
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return base::fail(base::wrapError("bodyBase64", errors::badRouteJson));
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  // "AA==" decodes to n = 3 with two padding characters, leaving one byte; "AAEC" has none and
  // keeps all three.
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// A line is 16 digits, a space, 46 letters and a line feed. generatedLineText relies on this sum,
// so its offsets have to change together with this number.
constexpr std::size_t generatedLine = 64;
constexpr std::size_t generatedPiece = 64 * 1024;

// Line `line` of the generated body into out[0, 64).
void generatedLineText(std::uint64_t line, char* out) {
  // Three alphabets, 78 letters: the copy below starts at index 25 at the latest and takes 46, so
  // it ends by index 71.
  static const std::string letters =
      "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz";
  char digits[32];
  std::snprintf(digits, sizeof digits, "%016llu",
                static_cast<unsigned long long>(line * generatedLine));
  std::memcpy(out, digits, 16);
  out[16] = ' ';
  // Letter at column c is 'a' + (line + c) % 26, so lines with different offsets differ.
  std::memcpy(out + 17, letters.data() + (line + 17) % 26, generatedLine - 18);
  out[generatedLine - 1] = '\n';
}

}  // namespace

std::string generatedBody(std::uint64_t offset, std::size_t length) {
  std::string out;
  out.reserve(length);
  std::uint64_t line = offset / generatedLine;
  std::size_t column = static_cast<std::size_t>(offset % generatedLine);
  char text[generatedLine];
  while (out.size() < length) {
    generatedLineText(line++, text);
    std::size_t take = std::min(generatedLine - column, length - out.size());
    out.append(text + column, take);
    column = 0;
  }
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

// What the handlers share: the script, the record, and whether the server is stopping.
struct ScriptState {
  // The route is immutable and shared, so a handler or a streaming body keeps using it after
  // setRoutes has replaced the script. The count belongs to the slot and is guarded by the mutex.
  struct Slot {
    std::shared_ptr<const Route> route;
    int answered = 0;
  };

  // Set before the listener thread starts and not changed afterwards, so handlers read it without
  // the lock.
  std::chrono::milliseconds maxHold{0};

  // Guards stopping, script and requests, and also Impl::stopped. It must not be held while
  // joining the server's threads, because handlers take it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request recorded, or stopping
  bool stopping = false;
  std::vector<Slot> script;
  std::vector<RecordedRequest> requests;

  // Sleeps for `delay` unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, true when stopping, hence the negation. record
    // notifies the same condition variable, and the predicate sends a sleeper back to wait after
    // such a wake-up.
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  bool isStopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void record(const httplib::Request& req) {
    RecordedRequest rec;
    rec.sequence = nextSequence.fetch_add(1);
    rec.tls = req.ssl != nullptr;
    rec.method = req.method;
    // "/a%20b?x=1" splits into "/a%20b" and "x=1". Without a '?' find returns npos, and substr
    // then takes the whole target.
    std::size_t mark = req.target.find('?');
    rec.path = req.target.substr(0, mark);
    if (mark != std::string::npos) rec.query = req.target.substr(mark + 1);
    for (const auto& [key, value] : req.headers) {
      // httplib adds the connection's addresses as headers of its own.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(key, value);
    }
    rec.body = req.body;
    {
      // The record is built outside the lock, which covers just the append.
      std::lock_guard lock(mutex);
      requests.push_back(std::move(rec));
    }
    changed.notify_all();
  }

  // Choosing and counting happen under one lock, so two simultaneous requests cannot both take the
  // last answer of a limited route. With a `times` 1 route before an unlimited one for the same
  // path, the first request gets the former and a retry the latter.
  std::shared_ptr<const Route> pick(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    for (Slot& slot : script) {
      const Route& route = *slot.route;
      if (route.times > 0 && slot.answered >= route.times) continue;
      if (!methodMatches(route.method, method) || !pathMatches(route.path, path)) continue;
      ++slot.answered;
      return slot.route;
    }
    return nullptr;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The script says exactly what to send, so httplib must not cut the body to a Range.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Recorded before a route is picked, so unmatched requests count too, and waitForRequests can
    // see a held request while it is still being held.
    record(req);
    std::string path = req.target.substr(0, req.target.find('?'));
    std::shared_ptr<const Route> route = pick(req.method, path);
    if (!route) {
      res.status = 404;
      res.set_content("no route for " + req.method + " " + path + "\n", "text/plain");
      return;
    }
    if (route->hold) {
      // The result does not matter: running out of maxHold and stopping both end in a dropped
      // connection.
      pause(maxHold);
      // Must come before the return, since httplib writes its response once the handler returns;
      // after the shutdown that write fails.
      dropConnection(req);
      return;
    }
    if (route->headerDelay > 0ms && !pause(route->headerDelay)) {
      dropConnection(req);
      return;
    }
    respond(route, res);
  }

  // Defined after BodySender, which itself calls pause and isStopping and so needs this struct
  // complete first.
  void respond(const std::shared_ptr<const Route>& route, httplib::Response& res);
};

// Sends a route's body piece by piece, for httplib's content providers.
class BodySender {
 public:
  BodySender(std::shared_ptr<const Route> route, ScriptState* server)
      : route_(std::move(route)), server_(server) {
    // The same order of precedence as in nextPiece: pieces, then bodySize, then body. The two must
    // agree, or total_ would not match the bytes produced.
    if (!route_->pieces.empty()) {
      for (const std::string& piece : route_->pieces) total_ += piece.size();
    } else if (route_->bodySize) {
      total_ = *route_->bodySize;
    } else {
      total_ = route_->body.size();
    }
  }

  std::uint64_t total() const { return total_; }

  // Writes the next piece; false drops the connection.
  bool next(httplib::DataSink& sink, bool chunked) {
    const std::optional<std::uint64_t>& abortAfter = route_->abortAfter;
    // All bytes are out. A chunked body gets its last chunk from done(), unless abortAfter has
    // been reached, in which case the client sees an unfinished body.
    if (sent_ >= total_) {
      if (abortAfter && sent_ >= *abortAfter) return false;
      if (chunked) sink.done();
      return true;
    }
    if (abortAfter && sent_ >= *abortAfter) return false;
    // The first piece goes out without a pause. Without a delay the stop flag is still checked for
    // each piece, so a long body ends soon after stop().
    if (pieceIndex_ > 0 && route_->pieceDelay > std::chrono::milliseconds(0)) {
      if (!server_->pause(route_->pieceDelay)) return false;
    } else if (server_->isStopping()) {
      return false;
    }
    std::string piece = nextPiece();
    std::size_t size = piece.size();
    // With abortAfter 1500 and pieces of 1024, the second piece is cut to 476 bytes. They are
    // written, and the comparison at the end then returns false to drop the connection. When the
    // limit falls on a piece boundary, the next call drops it.
    if (abortAfter)
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *abortAfter - sent_));
    ++pieceIndex_;
    // An empty piece takes its turn and its delay but writes nothing; in chunked coding a chunk of
    // size zero would end the body.
    if (size > 0 && !sink.write(piece.data(), size)) return false;
    sent_ += size;
    return size == piece.size();
  }

 private:
  // Called only while sent_ < total_. As sent_ is the sum of the pieces before pieceIndex_, an
  // unsent piece remains and the index is in range.
  std::string nextPiece() const {
    if (!route_->pieces.empty()) return route_->pieces[pieceIndex_];
    std::size_t step = route_->pieceSize;
    if (step == 0) step = route_->bodySize ? generatedPiece : route_->body.size();
    // The last piece may be shorter: a body of 10 bytes with pieceSize 4 goes out as 4, 4 and 2.
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(step, total_ - sent_));
    if (route_->bodySize) return generatedBody(sent_, size);
    return route_->body.substr(static_cast<std::size_t>(sent_), size);
  }

  std::shared_ptr<const Route> route_;
  // Not owned. It points into the server's Impl, which outlives the workers because stop() joins
  // them first.
  ScriptState* server_;
  std::uint64_t total_ = 0;
  std::uint64_t sent_ = 0;
  std::size_t pieceIndex_ = 0;
};

}  // namespace

void ScriptState::respond(const std::shared_ptr<const Route>& route, httplib::Response& res) {
  res.status = route->status;
  if (!route->redirect.empty()) {
    // The default 200 becomes 302, while a 307 set by the route stays.
    if (res.status < 300 || res.status > 399) res.status = 302;
    res.set_header("Location", route->redirect);
  }
  std::string contentType = route->contentType;
  for (const auto& [key, value] : route->headers) {
    // Content-Type is held back so that a route's header replaces contentType and is not sent
    // beside it. If several are given, the last one counts.
    if (equalsIgnoringCase(key, "Content-Type")) {
      contentType = value;
    } else {
      res.set_header(key, value);
    }
  }
  if (!contentType.empty()) res.set_header("Content-Type", contentType);

  // Each of these options needs control over single writes, so the body goes through BodySender.
  // Otherwise httplib sends it whole.
  bool streamed = !route->pieces.empty() || route->bodySize || route->pieceSize > 0 ||
                  route->pieceDelay > 0ms || route->chunked || route->abortAfter;
  if (!streamed) {
    res.body = route->body;
    return;
  }
  // Shared because httplib keeps the provider in a std::function, which copies its callable; the
  // copies must advance one common count of sent bytes.
  auto sender = std::make_shared<BodySender>(route, this);
  // The content type is already a header; httplib would add a second one when given one.
  if (route->chunked) {
    res.set_chunked_content_provider(
        "", [sender](std::size_t, httplib::DataSink& sink) { return sender->next(sink, true); });
  } else {
    res.set_content_provider(static_cast<std::size_t>(sender->total()), "",
                             [sender](std::size_t, std::size_t, httplib::DataSink& sink) {
                               // The offset and length httplib passes are ignored, as the sender
                               // keeps its own position. That holds because the body is asked for
                               // in order from 0, the ranges having been cleared in handle.
                               return sender->next(sink, false);
                             });
  }
}

struct HttpsTestServer::Impl {
  ServerOptions options;
  // Declared before server, so it is destroyed after it; the handlers hold a plain pointer to it.
  ScriptState state;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  // Set by the listener thread when listening returns, so that start stops waiting early if
  // listening fails.
  std::atomic<bool> listenEnded{false};
  bool stopped = false;
  int port = 0;
};

HttpsTestServer::HttpsTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsTestServer::~HttpsTestServer() {
  // The members cannot simply be destroyed: a std::thread that is still joinable terminates the
  // process.
  stop();
}

base::Result<std::unique_ptr<HttpsTestServer>> HttpsTestServer::start(
    const ServerOptions& options) {
  // A peer that goes away mid-answer must fail the write, not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->state.maxHold = options.maxHold;
  if (options.tls) {
    std::string cert = options.certFile.string();
    std::string key = options.keyFile.string();
    bool tls12Max = options.tls12Max;
    bool tls13Only = options.tls13Only;
    // SSLServer runs this in its constructor, and a false result makes is_valid() false. The
    // minimum is TLS 1.2 at first; tls13Only raises it and tls12Max sets the upper limit.
    impl->server = std::make_unique<httplib::SSLServer>([=](SSL_CTX& ctx) {
      return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_check_private_key(&ctx) == 1 &&
             SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
             (!tls12Max || SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION) == 1) &&
             (!tls13Only || SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION) == 1);
    });
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *impl->server;
  if (!server.is_valid()) {
    // Failed OpenSSL calls leave entries in this thread's error queue, where later TLS code on the
    // same thread could take them for its own.
    ERR_clear_error();
    return base::fail(base::wrapError("certificate " + options.certFile.string() + " or key " +
                                          options.keyFile.string() + " not usable",
                                      errors::serverStart));
  }

  // A connection keeps its worker while it is open, idle time included, so at least one is
  // required. httplib takes ownership of the pool returned below.
  int threads = std::max(1, options.workerThreads);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_timeout(std::max(1, options.keepAliveSeconds));
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);

  // Impl lives on the heap, so this pointer and `self` below stay valid when the unique_ptr moves
  // into the HttpsTestServer.
  ScriptState* state = &impl->state;
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    state->handle(req, res);
  };
  // Any path, line feeds (from %0A) included.
  const std::string all = "[\\s\\S]*";
  // httplib passes HEAD requests to the Get handlers too, so HEAD needs no registration of its
  // own.
  server.Get(all, handler);
  server.Post(all, handler);
  server.Put(all, handler);
  server.Patch(all, handler);
  server.Delete(all, handler);
  server.Options(all, handler);

  // Binding happens here and not on the listener thread, so the port is known and a failure can be
  // returned directly.
  impl->port = server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    return base::fail(base::wrapError("binding 127.0.0.1", errors::serverStart));
  }
  Impl* self = impl.get();
  impl->listener = std::thread([self] {
    self->server->listen_after_bind();
    self->listenEnded = true;
  });
  // stop() only takes effect once the listener runs, so start returns after that.
  for (int i = 0; i < 10000 && !server.is_running() && !impl->listenEnded; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  if (!server.is_running()) {
    server.stop();
    // The thread uses Impl, which is freed on return, so it has to end first.
    impl->listener.join();
    return base::fail(base::wrapError("listening on 127.0.0.1", errors::serverStart));
  }
  return std::unique_ptr<HttpsTestServer>(new HttpsTestServer(std::move(impl)));
}

void HttpsTestServer::stop() {
  ScriptState& state = impl_->state;
  {
    // Changing the flag under the mutex means a thread about to wait cannot miss it. The lock is
    // released before the join, since workers need it to leave pause.
    std::lock_guard lock(state.mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    state.stopping = true;
  }
  state.changed.notify_all();
  // The listener closes first so that no new connection arrives after the existing ones are
  // dropped. Dropping them then frees workers blocked in reads or handshakes, and the join can
  // finish.
  impl_->server->stop();
  dropConnectionsTo(impl_->port);
  if (impl_->listener.joinable()) impl_->listener.join();
}

int HttpsTestServer::port() const {
  return impl_->port;
}

bool HttpsTestServer::tls() const {
  return impl_->options.tls;
}

// The path is appended as given, so it needs its own leading '/'.
std::string HttpsTestServer::url(std::string_view host, std::string_view path) const {
  std::string out = tls() ? "https://" : "http://";
  out += host;
  out += ':';
  out += std::to_string(impl_->port);
  out += path;
  return out;
}

void HttpsTestServer::setRoutes(std::vector<Route> routes) {
  std::vector<ScriptState::Slot> script;
  // The slots are built before the lock is taken. Requests already being answered keep their old
  // route, and the recorded requests stay.
  for (Route& route : routes) script.push_back({std::make_shared<const Route>(std::move(route))});
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.script = std::move(script);
}

void HttpsTestServer::addRoute(Route route) {
  auto shared = std::make_shared<const Route>(std::move(route));
  std::lock_guard lock(impl_->state.mutex);
  // Goes to the end, so an earlier route that matches the same request still wins. The counts of
  // the other routes are kept.
  impl_->state.script.push_back({std::move(shared)});
}

// A copy made under the lock, so the caller can read it while handlers go on recording.
std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.requests;
}

void HttpsTestServer::clearRequests() {
  std::lock_guard lock(impl_->state.mutex);
  // Sequence numbers do not restart, but waitForRequests counts from zero again.
  impl_->state.requests.clear();
}

bool HttpsTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  ScriptState& state = impl_->state;
  std::unique_lock lock(state.mutex);
  // Stopping also ends the wait, so the return value comes from the count itself and not from the
  // reason for waking.
  state.changed.wait_for(lock, timeout,
                         [&] { return state.requests.size() >= count || state.stopping; });
  return state.requests.size() >= count;
}

namespace {

using Json = nlohmann::json;

// Sizes and durations: a negative number would silently wrap.
std::uint64_t unsignedValue(const std::string& key, const Json& value) {
  // nlohmann stores a parsed 5 as unsigned, -1 as signed and 1.5 as floating point, so the last
  // two are refused. The exception becomes badRouteJson in routesFromJson.
  if (!value.is_number_unsigned()) {
    throw std::invalid_argument("\"" + key + "\" is not a number of at least 0");
  }
  return value.get<std::uint64_t>();
}

// A value of the wrong type makes get throw, which routesFromJson turns into an error; this must
// be called inside its try block.
base::Result<Route> routeFromJson(const Json& item) {
  if (!item.is_object())
    return base::fail(base::wrapError("a route is not an object", errors::badRouteJson));
  Route route;
  bool hasPath = false;
  for (const auto& [key, value] : item.items()) {
    if (key == "method") {
      route.method = value.get<std::string>();
    } else if (key == "path") {
      route.path = value.get<std::string>();
      hasPath = true;
    } else if (key == "status") {
      route.status = value.get<int>();
    } else if (key == "headers") {
      // A JSON object holds each name once, so repeated headers such as two Set-Cookie need the
      // list form.
      if (value.is_object()) {
        for (const auto& [name, text] : value.items()) {
          route.headers.emplace_back(name, text.get<std::string>());
        }
      } else {
        // A bare string is refused as well: nlohmann iterates it as one element, which is not a
        // pair.
        for (const Json& pair : value) {
          if (!pair.is_array() || pair.size() != 2) {
            return base::fail(
                base::wrapError("a header is not [name, value]", errors::badRouteJson));
          }
          route.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
      }
    } else if (key == "contentType") {
      route.contentType = value.get<std::string>();
    } else if (key == "body") {
      route.body = value.get<std::string>();
    } else if (key == "bodyBase64") {
      auto bytes = base64Decode(value.get<std::string>());
      if (!bytes) return base::fail(bytes.error());
      // Writes the same field as "body". nlohmann visits keys in sorted order, so "bodyBase64"
      // comes later and wins when both are given.
      route.body = std::move(*bytes);
    } else if (key == "bodySize") {
      route.bodySize = unsignedValue(key, value);
    } else if (key == "pieces") {
      route.pieces = value.get<std::vector<std::string>>();
    } else if (key == "pieceSize") {
      route.pieceSize = static_cast<std::size_t>(unsignedValue(key, value));
    } else if (key == "pieceDelayMs") {
      route.pieceDelay = std::chrono::milliseconds(unsignedValue(key, value));
    } else if (key == "chunked") {
      route.chunked = value.get<bool>();
    } else if (key == "headerDelayMs") {
      route.headerDelay = std::chrono::milliseconds(unsignedValue(key, value));
    } else if (key == "abortAfter") {
      route.abortAfter = unsignedValue(key, value);
    } else if (key == "hold") {
      route.hold = value.get<bool>();
    } else if (key == "redirect") {
      route.redirect = value.get<std::string>();
    } else if (key == "times") {
      route.times = value.get<int>();
    } else {
      return base::fail(base::wrapError("unknown key \"" + key + "\"", errors::badRouteJson));
    }
  }
  if (!hasPath) return base::fail(base::wrapError("a route has no path", errors::badRouteJson));
  return route;
}

}  // namespace

base::Result<std::vector<Route>> routesFromJson(std::string_view json) {
  // Parse errors, wrong types and bad numbers arrive as exceptions and leave as badRouteJson. One
  // bad route rejects the whole script, so a caller never gets part of it.
  try {
    Json doc = Json::parse(json);
    if (!doc.is_array()) {
      return base::fail(base::wrapError("the script is not a list", errors::badRouteJson));
    }
    std::vector<Route> routes;
    for (const Json& item : doc) {
      auto route = routeFromJson(item);
      if (!route) return base::fail(route.error());
      routes.push_back(std::move(*route));
    }
    return routes;
  } catch (const Json::exception& e) {
    return base::fail(base::wrapError(e.what(), errors::badRouteJson));
  } catch (const std::invalid_argument& e) {
    return base::fail(base::wrapError(e.what(), errors::badRouteJson));
  }
}

std::string requestsToJson(const std::vector<RecordedRequest>& requests) {
  Json list = Json::array();
  for (const RecordedRequest& rec : requests) {
    Json headers = Json::object();
    for (const auto& [key, value] : rec.headers) {
      std::string name = lowerCase(key);
      // Names are lowered first, so "Accept: a" and "accept: b" end up in one entry, "a, b".
      if (headers.contains(name)) {
        headers[name] = headers[name].get<std::string>() + ", " + value;
      } else {
        headers[name] = value;
      }
    }
    // nlohmann turns a list of pairs whose first items are strings into an object, so each request
    // becomes one object in the list.
    list.push_back({{"sequence", rec.sequence},
                    {"scheme", rec.tls ? "https" : "http"},
                    {"method", rec.method},
                    {"path", rec.path},
                    {"query", rec.query},
                    {"headers", headers},
                    {"body", rec.body},
                    {"bodyBase64", base64Encode(rec.body)}});
  }
  // Bodies and headers may hold any bytes; text that is not UTF-8 is replaced, not refused.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace testsupport
