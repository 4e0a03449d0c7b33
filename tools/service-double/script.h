// The script of the service double (its JSON form is in protocol.h) and the texts it serves:
// padded subscription bodies, the disabled configuration, events and the blocked node.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace servicedouble {

using Milliseconds = std::chrono::milliseconds;

namespace errors {
inline const base::Error badScript = base::Error::make("bad service script");
}  // namespace errors

struct SubscriptionScript {
  int status = 200;
  std::string body;
  std::string contentType = "text/yaml; charset=utf-8";
  std::string location;
  Milliseconds headerDelay{0};
  // > 0: the body padded with YAML comment lines to exactly this many bytes.
  std::uint64_t bodySize = 0;
};

// One thing a new stream gets before its alive events.
struct OpenItem {
  enum class Kind { current, refresh, alive, disabled, raw };
  Kind kind = Kind::current;
  std::string raw;
};

struct EventsScript {
  int status = 200;
  std::string contentType = "text/event-stream";
  std::vector<OpenItem> open = {OpenItem{}};
  Milliseconds aliveInterval{30000};
  bool blockedNode = true;
  int closeAfterEvents = 0;
  bool closeCleanly = false;
  bool crlf = false;
};

struct LinkScript {
  bool disabled = false;
  SubscriptionScript subscription;
  EventsScript events;
};

struct UnlockScript {
  std::map<std::string, int> passwords;
  int defaultStatus = 401;
  Milliseconds headerDelay{0};
};

struct Script {
  std::map<std::string, LinkScript> links;
  UnlockScript unlock;
};

// A script from its JSON form. Failures wrap errors::badScript and say what is wrong.
base::Result<Script> scriptFromJson(std::string_view json);

// Whether text is a token a subscription link can carry.
bool validToken(std::string_view token);

// What GET /sub/TOKEN serves with 200 for an enabled link: the body, padded when bodySize asks.
// Fails when bodySize is below the body's size.
base::Result<std::string> servedBody(const SubscriptionScript& subscription);

// A complete configuration whose only node is the disabled marker.
std::string disabledConfiguration(std::string_view blockedPassword);

// The value of a "profile:" line: the blocked node's JSON object in base64url without padding.
std::string blockedNodeText(std::string_view blockedPassword);

// One event in the wire format, ended by its empty line.
std::string eventText(std::string_view kind, std::string_view revision, std::string_view profile,
                      bool crlf);

}  // namespace servicedouble
