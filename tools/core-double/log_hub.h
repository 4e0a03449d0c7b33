// The core's log: lines go to standard output in a simple format and to every open /logs
// stream. Lines logged while no stream is open wait (a bounded number of them) for the next
// stream, so that a client that connects after start-up still reads the start-up events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coredouble {

enum class LogLevel { debug, info, warning, error, silent };

// "debug", "info", "warning", "error", "silent".
std::string_view levelName(LogLevel level) noexcept;
// The level words of the controller's `level` query and of `log-level`.
std::optional<LogLevel> parseLevel(std::string_view word) noexcept;

struct LogLine {
  LogLevel level = LogLevel::info;
  std::string payload;
};

class LogHub {
 public:
  // Lines at `printLevel` and above go to `out` (none for LogLevel::silent or a null stream).
  explicit LogHub(std::FILE* out, LogLevel printLevel = LogLevel::info);

  void publish(LogLevel level, std::string payload);
  void setPrintLevel(LogLevel level);

  // One open stream: the lines at its level and above, in order.
  class Stream {
   public:
    // The next line, waiting at most `wait`; nullopt when none came.
    std::optional<LogLine> next(std::chrono::milliseconds wait);

   private:
    friend class LogHub;
    LogLevel level_ = LogLevel::debug;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<LogLine> lines_;
  };

  std::shared_ptr<Stream> subscribe(LogLevel level);
  void unsubscribe(const std::shared_ptr<Stream>& stream);

  // Lines kept for the next stream while none is open.
  static constexpr std::size_t backlogLimit = 1000;

 private:
  std::mutex mu_;
  std::FILE* out_;
  LogLevel printLevel_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::deque<LogLine> backlog_;
};

}  // namespace coredouble
