// Any bytes as an event stream. Every dispatched event must obey the stream's rules, the
// parser must end with one of its own outcomes, and how the bytes are split into reads must not
// change anything. The first byte picks after how many events the handler stops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "profile/errors.h"
#include "profile/service.h"
#include "profile/watch.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "profile_events_fuzz: %s\n", what);
  std::abort();
}

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What one run produced, in a form two runs can be compared by: each event as a line of text, and
// the error readEvents returned, which is unset when the handler stopped it.
struct Outcome {
  std::vector<std::string> events;
  base::Error end;
};

// Parses the stream with reads of at most chunk bytes and checks each event as it is dispatched.
// The chunk must be at least 1, or the reader would report no bytes at once.
Outcome run(std::string_view stream, std::size_t chunk, std::size_t stopAfter) {
  Outcome out;
  std::size_t offset = 0;
  profile::ByteReader reader = [&](std::uint8_t* buf, std::size_t n) -> base::Result<std::size_t> {
    // The smallest of the buffer, the chunk and what is left; once the stream is used up this is
    // 0, the reader's only sign of the end.
    std::size_t k = std::min({n, chunk, stream.size() - offset});
    std::memcpy(buf, stream.data() + offset, k);
    offset += k;
    return k;
  };
  // Starts empty, so an "alive" as the first event fails: its revision must have 64 digits and
  // also equal this.
  std::string previous;
  out.end = profile::readEvents(reader, [&](const profile::Event& e) {
    check(e.Kind == "refresh" || e.Kind == "alive" || e.Kind == "disabled",
          "unknown kind dispatched");
    check(lowerHex64(e.Revision), "bad revision dispatched");
    check(e.Kind != "alive" || e.Revision == previous, "alive broke the revision chain");
    check(!e.BlockedNode || e.Kind == "disabled", "node on another kind");
    check(!e.BlockedNode || e.BlockedNode->Name == profile::disabledNodeName,
          "node with another name");
    check((e.Kind == "disabled") == !e.DisabledNodeName().empty(), "disabled name mismatch");
    previous = e.Revision;
    out.events.push_back(e.Kind + " " + e.Revision + (e.BlockedNode ? " node" : ""));
    // False asks the parser to stop, so with stopAfter 1 the first event is also the last.
    return out.events.size() < stopAfter;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t stopAfter = 1 + data[0] % 8;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The chunk exceeds the stream, so only the parser's own buffer limits a read. This run is the
  // reference for the split ones.
  Outcome whole = run(stream, stream.size() + 1, stopAfter);
  if (whole.end) {
    check(whole.end == profile::errors::endOfStream || whole.end == profile::errors::lineTooLong ||
              whole.end == profile::errors::invalidSignal,
          "ended with a foreign error");
    // Reaching stopAfter makes the handler return false, so a run that ended with an error must
    // have seen fewer events.
    check(whole.events.size() < stopAfter, "went on after the handler stopped");
  } else {
    check(whole.events.size() == stopAfter, "stopped without the handler asking");
  }
  // One byte at a time puts a read boundary at every position; the last size falls one short of
  // the line buffer.
  for (std::size_t chunk : {std::size_t(1), std::size_t(3), profile::eventLineBufferSize - 1}) {
    Outcome split = run(stream, chunk, stopAfter);
    check(split.events == whole.events && split.end == whole.end, "outcome depends on read sizes");
  }
  return 0;
}
