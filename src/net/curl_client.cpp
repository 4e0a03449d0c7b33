// The HTTP client over libcurl's multi interface, driven on the caller's thread.
//
// Each request owns an easy handle in a multi handle of its own. Waiting happens in
// curl_multi_poll, which a context callback interrupts with curl_multi_wakeup, so cancelling
// aborts a transfer at once in every phase (connect, TLS, header wait, body). The client's own
// limits (connect, TLS handshake, response headers, overall) are enforced by the same loop from
// the phase times curl reports, so each failure says which limit ran out.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "net/http.h"
#include "net/proxy_env.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Bytes buffered ahead of the reader before the transfer is paused.
constexpr std::size_t highWater = 1 << 20;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error transportError(const std::string& what) { return Error::wrap(errors::transport, what); }

// Frees a list that curl_slist_append filled, zeroing each copied text first (a header line may
// hold the controller's bearer token).
void wipeAndFreeList(curl_slist*& list) noexcept {
  for (curl_slist* node = list; node; node = node->next)
    if (node->data) base::secureZero(node->data, std::strlen(node->data));
  curl_slist_free_all(list);
  list = nullptr;
}

// Connection reuse between the requests of one client.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(share_); }
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[data % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mutexes_[kLocks];
};

class Transfer;

class CurlClient final : public Client, public std::enable_shared_from_this<CurlClient> {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {
    globalInit();
    if (options_.keepAlive) share_ = std::make_unique<Share>();
  }
  Result<Response> send(const base::Context& ctx, Request request) override;

  const ClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_ ? share_->handle() : nullptr; }

 private:
  ClientOptions options_;
  std::unique_ptr<Share> share_;
};

// One exchange: the easy and multi handles, the header state, the body buffer.
class Transfer final : public Body {
 public:
  Transfer(std::shared_ptr<const CurlClient> client, base::Context ctx, Request request)
      : client_(std::move(client)), ctx_(std::move(ctx)), request_(std::move(request)) {}

  ~Transfer() override { close(); }

  Error start();
  Error waitForHeaders() { return drive([this] { return headersDone_; }); }

  int status() const { return status_; }
  Headers takeHeaders() { return std::move(headers_); }

  Result<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    if (pendingOffset_ < pending_.size()) return readBuffered(out, n);
    if (closed_) return 0;
    if (n == 0) return 0;
    if (bufferOffset_ == buffer_.size()) {
      // Nothing held back: the transfer writes straight into `out`, and only what does not fit
      // there is buffered.
      target_ = out;
      targetRoom_ = n;
      delivered_ = 0;
      Error e = drive([this] { return delivered_ > 0 || bufferOffset_ < buffer_.size(); });
      const std::size_t got = delivered_;
      target_ = nullptr;
      targetRoom_ = 0;
      if (got > 0) return got;
      if (e) {
        close();
        return base::fail(e);
      }
    } else if (Error e = drive([this] { return bufferOffset_ < buffer_.size() || finished_; })) {
      close();
      return base::fail(e);
    }
    if (bufferOffset_ < buffer_.size()) {
      std::size_t k = std::min(n, buffer_.size() - bufferOffset_);
      std::memcpy(out, buffer_.data() + bufferOffset_, k);
      bufferOffset_ += k;
      if (bufferOffset_ == buffer_.size()) {
        // resize wipes the bytes it cuts off.
        buffer_.resize(0);
        bufferOffset_ = 0;
      }
      if (paused_ && buffer_.size() - bufferOffset_ < highWater / 2) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      return k;
    }
    // Finished with everything delivered.
    Error e = result_;
    close();
    if (e) return base::fail(e);
    return 0;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    wake_.reset();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
    wipeAndFreeList(headerList_);
    wipeAndFreeList(connectToList_);
    buffer_.wipe();
    bufferOffset_ = 0;
  }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->header(std::string_view(data, size * count));
  }
  static size_t onWrite(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->write(data, size * count);
  }

  size_t header(std::string_view line) {
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
      trimmed.remove_suffix(1);
    if (trimmed.empty()) {
      // The end of a header block; an interim 1xx block is followed by the real one.
      if (status_ >= 200 || status_ == 101) headersDone_ = true;
      return line.size();
    }
    if (trimmed.starts_with("HTTP/")) {
      headers_ = Headers();
      status_ = 0;
      auto space = trimmed.find(' ');
      if (space != std::string_view::npos) {
        int code = 0;
        for (std::size_t i = space + 1; i < trimmed.size() && i < space + 4; ++i) {
          char c = trimmed[i];
          if (c < '0' || c > '9') break;
          code = code * 10 + (c - '0');
        }
        status_ = code;
      }
      return line.size();
    }
    auto colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      headers_.add(std::string(base::trimSpace(trimmed.substr(0, colon))),
                   std::string(base::trimSpace(trimmed.substr(colon + 1))));
    }
    return line.size();
  }

  size_t write(const char* data, size_t n) {
    if (closed_) return 0;
    headersDone_ = true;
    const size_t whole = n;
    if (targetRoom_ > 0) {
      // What does not fit is buffered even above the high-water mark: a pause would hand the
      // whole block again, part of which is already delivered.
      const std::size_t k = std::min(n, targetRoom_);
      std::memcpy(target_ + delivered_, data, k);
      delivered_ += k;
      targetRoom_ -= k;
      data += k;
      n -= k;
      if (n == 0) return whole;
    } else if (buffer_.size() - bufferOffset_ >= highWater) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Compact before growing so consumed bytes do not pile up, once they are at least as many
    // as the unread ones: each byte then moves a bounded number of times, where compacting at
    // every block moved up to a megabyte of unread bytes per block.
    if (bufferOffset_ > 0 && bufferOffset_ >= buffer_.size() - bufferOffset_) {
      std::size_t rest = buffer_.size() - bufferOffset_;
      std::memmove(buffer_.data(), buffer_.data() + bufferOffset_, rest);
      buffer_.resize(rest);
      bufferOffset_ = 0;
    }
    // Appended with room to grow: growing to the exact size reallocated and copied the whole
    // buffer for every block curl delivered.
    buffer_.append(base::ByteView(reinterpret_cast<const std::uint8_t*>(data), n));
    return whole;
  }

  // Runs the transfer until `ready` holds, the transfer ends, a limit runs out or the context
  // ends. Returns the error that stopped it, if any.
  template <class Ready>
  Error drive(Ready ready) {
    while (true) {
      if (ready()) return {};
      if (Error e = ctx_.err()) return Error::wrap(e, "request aborted: " + e.text());
      if (finished_) return result_ ? result_ : (ready() ? Error{} : Error{});
      if (Error e = checkLimits()) return e;

      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return transportError(curl_multi_strerror(mc));
      collectResult();
      if (ready() || finished_) continue;
      if (Error e = checkLimits()) return e;

      long curlWait = -1;
      curl_multi_timeout(multi_, &curlWait);
      long wait = nextLimitWait();
      if (curlWait >= 0) wait = std::min(wait, curlWait);
      if (paused_) wait = 0;
      if (wait > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    }
  }

  void collectResult() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      finished_ = true;
      CURLcode code = msg->data.result;
      if (code == CURLE_OK) {
        if (!headersDone_) result_ = transportError("connection closed before the response");
      } else {
        std::string text = curl_easy_strerror(code);
        if (errorBuffer_[0]) text += ": " + std::string(errorBuffer_);
        result_ = transportError(text);
      }
    }
  }

  // Phase times as curl reports them, in microseconds since the transfer started; zero while a
  // phase has not been reached.
  curl_off_t info(CURLINFO what) const {
    curl_off_t v = 0;
    curl_easy_getinfo(easy_, what, &v);
    return v;
  }

  struct Limit {
    Clock::time_point deadline;
    const char* what;
  };

  // The limits that apply in the current phase.
  std::vector<Limit> activeLimits() const {
    const ClientOptions& o = client_->options();
    std::vector<Limit> limits;
    auto at = [&](curl_off_t micros, Duration d) {
      return started_ + std::chrono::microseconds(micros) + duration_cast<Clock::duration>(d);
    };
    if (o.overallLimit.count() > 0) limits.push_back({at(0, o.overallLimit), "overall limit"});
    if (headersDone_) return limits;
    curl_off_t pre = info(CURLINFO_PRETRANSFER_TIME_T);
    curl_off_t connected = pre ? pre : info(CURLINFO_CONNECT_TIME_T);
    bool tls = isHttps_;
    curl_off_t secured = pre ? pre : info(CURLINFO_APPCONNECT_TIME_T);
    if (!connected) {
      if (o.connectLimit.count() > 0) limits.push_back({at(0, o.connectLimit), "connect limit"});
    } else if (tls && !secured) {
      if (o.tlsHandshakeLimit.count() > 0)
        limits.push_back({at(connected, o.tlsHandshakeLimit), "TLS handshake limit"});
    } else if (pre && o.responseHeaderLimit.count() > 0) {
      limits.push_back({at(pre, o.responseHeaderLimit), "response header limit"});
    }
    return limits;
  }

  Error checkLimits() const {
    auto now = Clock::now();
    for (const Limit& l : activeLimits())
      if (now >= l.deadline) return Error::wrap(errors::timeout, std::string(l.what) + " exceeded");
    return {};
  }

  long nextLimitWait() const {
    long long wait = 1000;
    auto now = Clock::now();
    for (const Limit& l : activeLimits()) {
      long long ms = duration_cast<milliseconds>(l.deadline - now).count() + 1;
      wait = std::min(wait, std::max(ms, 0LL));
    }
    return static_cast<long>(wait);
  }

  std::shared_ptr<const CurlClient> client_;
  base::Context ctx_;
  Request request_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  curl_slist* connectToList_ = nullptr;
  base::Context::Registration wake_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  Clock::time_point started_;
  bool isHttps_ = false;

  int status_ = 0;
  Headers headers_;
  bool headersDone_ = false;
  bool finished_ = false;
  bool paused_ = false;
  bool closed_ = false;
  Error result_;
  base::SecretBuffer buffer_;
  std::size_t bufferOffset_ = 0;
  // The reader's own buffer while a read waits for bytes: written first, buffer_ only after.
  std::uint8_t* target_ = nullptr;
  std::size_t targetRoom_ = 0;
  std::size_t delivered_ = 0;
};

Error Transfer::start() {
  const ClientOptions& o = client_->options();
  if (request_.method.empty() || request_.url.empty()) return errors::invalidRequest;
  for (char c : request_.method)
    if (c <= ' ' || c >= 127) return errors::invalidRequest;

  CURLU* url = curl_url();
  CURLUcode uc = curl_url_set(url, CURLUPART_URL, request_.url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (uc == CURLUE_OK) {
    curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(url, CURLUPART_HOST, &host, 0);
    curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  }
  std::string schemeText = scheme ? scheme : "";
  std::string hostText = host ? host : "";
  int portNumber = port ? std::atoi(port) : 0;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(url);
  schemeText = base::toLowerAscii(schemeText);
  if (uc != CURLUE_OK || (schemeText != "http" && schemeText != "https") || hostText.empty())
    return errors::invalidRequest;
  isHttps_ = schemeText == "https";

  std::string proxy;
  switch (o.proxy) {
    case ProxyMode::none:
      break;
    case ProxyMode::fixed:
      proxy = o.proxyUrl;
      break;
    case ProxyMode::environment:
      proxy = proxyFromEnvironment(schemeText, hostText, portNumber, systemEnvironment);
      break;
  }

  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) return transportError("out of memory");
  curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (o.receiveBuffer > 0)
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::min<std::size_t>(o.receiveBuffer, CURL_MAX_READ_SIZE)));
  // An empty proxy text turns curl's own environment lookup off: the choice is made above.
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                   o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
#ifdef _WIN32
  // Schannel fails the handshake when a revocation server cannot be reached; only a certificate
  // that is known to be revoked should fail.
  curl_easy_setopt(easy_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  if (!o.testCaFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, o.testCaFile.c_str());
  for (const std::string& r : o.testConnectTo)
    connectToList_ = curl_slist_append(connectToList_, r.c_str());
  if (connectToList_) curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connectToList_);
  if (o.keepAlive) {
    curl_easy_setopt(easy_, CURLOPT_SHARE, client_->share());
  } else {
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  }

  if (request_.method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (request_.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  if (!request_.body.empty() || (request_.method != "GET" && request_.method != "HEAD")) {
    if (request_.method == "GET") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // curl reads the body from our wiped buffer; it makes no copy of its own.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request_.body.size()));
  }

  // No "Expect: 100-continue" round trip, and no Content-Type that the caller did not ask for.
  headerList_ = curl_slist_append(headerList_, "Expect:");
  if (!request_.headers.get("Content-Type")) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  if (!request_.headers.get("Accept")) headerList_ = curl_slist_append(headerList_, "Accept:");
  for (const auto& [name, value] : request_.headers.fields()) {
    for (std::string_view part : {std::string_view(name), std::string_view(value)})
      if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return errors::invalidRequest;
    // Built at its final size and zeroed once curl has its copy: the value may be a secret.
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line += name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    headerList_ = curl_slist_append(headerList_, line.c_str());
    base::wipeAndClear(line);
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

  curl_multi_add_handle(multi_, easy_);
  started_ = Clock::now();
  CURLM* multi = multi_;
  wake_ = ctx_.onDone([multi] { curl_multi_wakeup(multi); });
  int running = 0;
  curl_multi_perform(multi_, &running);
  return {};
}

Result<Response> CurlClient::send(const base::Context& ctx, Request request) {
  auto transfer = std::make_unique<Transfer>(
      std::static_pointer_cast<const CurlClient>(shared_from_this()), ctx, std::move(request));
  if (Error e = transfer->start()) return base::fail(e);
  if (Error e = transfer->waitForHeaders()) return base::fail(e);
  Response response;
  response.status = transfer->status();
  response.headers = transfer->takeHeaders();
  response.body = std::move(transfer);
  return response;
}

}  // namespace

std::shared_ptr<Client> newClient(ClientOptions options) {
  applyTestBuildSeams(options);
  return std::make_shared<CurlClient>(std::move(options));
}

bool http2Available() {
  globalInit();
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
}

}  // namespace net
