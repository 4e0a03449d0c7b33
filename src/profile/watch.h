// The subscription server's push event stream: the stream itself, its line parser and the
// blocked node a "disabled" event names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace profile {

// The placeholder node the server put in place of a disabled account's nodes.
struct BlockedNode {
  std::string Name;
};

// One dispatched event.
struct Event {
  // "refresh", "alive" or "disabled".
  std::string Kind;
  // 64 lower-case hexadecimal digits naming the subscription's state on the server.
  std::string Revision;
  // Only for "disabled", and only when the event carried one valid node.
  std::optional<profile::BlockedNode> BlockedNode;

  // For "disabled" the node's name, or "⛔ 账号已停用" without a node; empty for other kinds.
  std::string DisabledNodeName() const;
};

// Takes each event; returns whether reading should go on.
using EventHandler = std::function<bool(const Event&)>;
// Reads up to n bytes into out; 0 at the end of the input.
using ByteReader = std::function<base::Result<std::size_t>(std::uint8_t* out, std::size_t n)>;

// The stream is cut when no valid event completes for this long.
inline constexpr std::chrono::seconds watchIdleLimit{75};
// Lines longer than this (line feed included) end the stream, except "profile:" lines.
inline constexpr std::size_t eventLineBufferSize = 4096;

// Opens the event stream of a link and hands every complete, valid event to the handler on
// this thread. Returns no error only when the handler asked to stop.
//
// Errors: errors::invalidLink; errors::unauthorized (401, 403, 404, 410); errors::unreachable
// for a transport failure, another status, another media type than "text/event-stream", and
// for every end of the stream (closed, idle for 75 seconds, protocol violation).
base::Error Watch(const base::Context& ctx, std::string_view link, const EventHandler& handler);

// Watch with a given client, and the idle timer on the given clock.
base::Error watch(const base::Context& ctx, net::Client& client, base::Clock& clock,
                  std::string_view link, const EventHandler& handler);

// Parses the event stream. No error when the handler asked to stop; otherwise the reader's
// error (errors::endOfStream at the end of the input, also after a last line without line
// feed), errors::lineTooLong, or errors::invalidSignal.
base::Error readEvents(const ByteReader& reader, const EventHandler& handler);

// The node of a "profile:" line: URL-safe base64 without padding (at most 1024 bytes) of one
// JSON object with exactly the fields of the service's placeholder node. None on any mismatch.
std::optional<BlockedNode> parseBlockedNode(std::string_view text);

// The stream address of a link: its path "/sub/" + token as "/sub-events/" + token, without
// query. Fails with errors::invalidLink.
base::Result<std::string> eventStreamUrl(std::string_view link);

// The stream client: no overall limit, a proxy only when the process environment names one.
net::ClientOptions streamClientOptions();

}  // namespace profile
