// An in-process stand-in for the HTTP client: scripted replies, recorded requests, and bodies
// that can move a ManualClock before a piece arrives, so time-based behaviour runs without a
// network or a real wait.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "net/http.h"

namespace profile::testing {

struct FakePiece {
  std::string bytes;
  // Time that passes on the reply's clock before the piece arrives.
  base::Duration after{};
};

struct FakeReply {
  // Returned by send instead of a response when set.
  base::Error sendError;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<FakePiece> pieces;
  // After the pieces: an error, or (hold) a wait until the request's context ends, or the end.
  base::Error readError;
  bool hold = false;
};

struct SentRequest {
  std::string method;
  std::string url;
  net::Headers headers;
  std::string body;
};

class FakeClient final : public net::Client {
 public:
  explicit FakeClient(FakeReply reply, base::ManualClock* clock = nullptr)
      : reply_(std::move(reply)), clock_(clock) {}

  base::Result<net::Response> send(const base::Context& ctx, net::Request request) override {
    requests.push_back(
        {request.method, request.url, request.headers, std::string(request.body.view())});
    if (reply_.sendError) return base::fail(reply_.sendError);
    net::Response response;
    response.status = reply_.status;
    for (const auto& [name, value] : reply_.headers) response.headers.add(name, value);
    response.body = std::make_unique<FakeBody>(ctx, reply_, clock_, &bodyClosed);
    return response;
  }

  std::vector<SentRequest> requests;
  bool bodyClosed = false;

 private:
  class FakeBody final : public net::Body {
   public:
    FakeBody(base::Context ctx, const FakeReply& reply, base::ManualClock* clock, bool* closed)
        : ctx_(std::move(ctx)), reply_(reply), clock_(clock), closed_(closed) {}

    base::Result<std::size_t> read(std::uint8_t* out, std::size_t n) override {
      if (pendingOffset_ < pending_.size()) return readBuffered(out, n);
      if (*closed_) return 0;
      while (next_ < reply_.pieces.size()) {
        const FakePiece& piece = reply_.pieces[next_];
        if (!arrived_) {
          arrived_ = true;
          if (clock_ && piece.after > base::Duration::zero()) clock_->advance(piece.after);
        }
        if (base::Error e = ctx_.err()) return base::fail(e);
        std::size_t k = std::min(n, piece.bytes.size() - offset_);
        std::memcpy(out, piece.bytes.data() + offset_, k);
        offset_ += k;
        if (offset_ == piece.bytes.size()) {
          ++next_;
          offset_ = 0;
          arrived_ = false;
        }
        if (k > 0) return k;
      }
      if (base::Error e = ctx_.err()) return base::fail(e);
      if (reply_.readError) return base::fail(reply_.readError);
      if (reply_.hold) {
        ctx_.wait();
        return base::fail(ctx_.err());
      }
      return 0;
    }
    void close() override { *closed_ = true; }

   private:
    base::Context ctx_;
    const FakeReply& reply_;
    base::ManualClock* clock_;
    bool* closed_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
    bool arrived_ = false;
  };

  FakeReply reply_;
  base::ManualClock* clock_;
};

}  // namespace profile::testing
