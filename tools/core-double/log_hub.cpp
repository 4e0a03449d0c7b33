/*
 * Fans each published line out to an output file and to the open streams, or holds it in a bounded
 * backlog while no stream is open. The hub's mutex guards the print level, the stream list and the
 * backlog; a stream's queue has its own mutex, which publish takes while it holds the hub's.
 * subscribe hands the backlog to the new stream, whose reader then pulls lines with next until
 * unsubscribe takes it off the list.
 */
#include "core-double/log_hub.h"

#include <algorithm>

#include "core-double/util.h"

namespace coredouble {

std::string_view levelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::silent:
      return "silent";
  }
  return "info";
}

std::optional<LogLevel> parseLevel(std::string_view word) noexcept {
  for (LogLevel level :
       {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::silent})
    if (levelName(level) == word) return level;
  return std::nullopt;
}

LogHub::LogHub(std::FILE* out, LogLevel printLevel) : out_(out), printLevel_(printLevel) {}

void LogHub::setPrintLevel(LogLevel level) {
  std::lock_guard lock(mu_);
  printLevel_ = level;
}

void LogHub::publish(LogLevel level, std::string payload) {
  std::lock_guard lock(mu_);
  // The comparison relies on LogLevel being declared in rising order; silent is tested apart,
  // since a line published at silent would otherwise pass.
  if (out_ && printLevel_ != LogLevel::silent && level >= printLevel_) {
    std::fprintf(out_, "time=\"%s\" level=%s msg=\"%s\"\n", rfc3339(wallNow()).c_str(),
                 std::string(levelName(level)).c_str(), payload.c_str());
    std::fflush(out_);
  }
  if (streams_.empty()) {
    // With 1000 lines held, the oldest makes room for the new one.
    if (backlog_.size() == backlogLimit) backlog_.pop_front();
    backlog_.push_back({level, std::move(payload)});
    return;
  }
  for (const auto& stream : streams_) {
    if (level < stream->level_) continue;
    {
      std::lock_guard streamLock(stream->mu_);
      stream->lines_.push_back({level, payload});
    }
    stream->cv_.notify_one();
  }
}

std::shared_ptr<LogHub::Stream> LogHub::subscribe(LogLevel level) {
  auto stream = std::make_shared<Stream>();
  stream->level_ = level;
  // One lock covers the hand-over and the registration, so no line published meanwhile is lost or
  // overtakes the backlog. Held lines below the stream's level are dropped.
  std::lock_guard lock(mu_);
  for (LogLine& line : backlog_)
    if (line.level >= level) stream->lines_.push_back(std::move(line));
  backlog_.clear();
  streams_.push_back(stream);
  return stream;
}

void LogHub::unsubscribe(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mu_);
  std::erase(streams_, stream);
}

std::optional<LogLine> LogHub::Stream::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return !lines_.empty(); })) return std::nullopt;
  LogLine line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

}  // namespace coredouble
