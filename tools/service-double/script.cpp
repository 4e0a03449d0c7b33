/*
 * Turns a JSON script into a checked Script and builds the texts the service sends from it.
 * scriptFromJson parses the text and hands each section to a reader, which first refuses unknown
 * keys and then overwrites the defaults of its struct with the members present. The first error
 * ends the reading and no Script is returned. The functions after it build the padded body, the
 * disabled configuration and the event lines, and keep no state.
 */
#include "script.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "protocol.h"

namespace servicedouble {
namespace {

using Json = nlohmann::json;

// Gives the message errors::badScript as its cause, so a caller can tell a bad script from other
// failures by the cause rather than by the text.
base::Error bad(const std::string& what) {
  return base::wrapError(what, errors::badScript);
}

// The keys of an object must be among `allowed`.
base::Error checkKeys(const Json& object, std::string_view where,
                      std::initializer_list<std::string_view> allowed) {
  // Must come before items(), which on a list would yield its indexes as keys. The readers count
  // on it too: after this check they can look up members without testing the type again.
  if (!object.is_object()) return bad(std::string(where) + " is not an object");
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return bad(std::string(where) + ": unknown key \"" + key + "\"");
    }
  }
  return {};
}

// Readers of one member, leaving `out` alone when the member is absent.
base::Error readString(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) return bad(std::string("\"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

base::Error readBool(const Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_boolean()) return bad(std::string("\"") + key + "\" is not true or false");
  out = it->get<bool>();
  return {};
}

base::Error readUnsigned(const Json& object, const char* key, std::uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  // The parser stores whole numbers from 0 up as unsigned, so -1 and 1.0 are both refused, as is a
  // number too large for 64 bits, which it stores as a floating-point value.
  if (!it->is_number_unsigned()) {
    return bad(std::string("\"") + key + "\" is not a whole number of at least 0");
  }
  out = it->get<std::uint64_t>();
  return {};
}

base::Error readStatus(const Json& object, const char* key, int& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  // The type is tested first, so get() does not run on a string. The range is compared in 64 bits
  // before the value is narrowed to int; otherwise 4294967496 could pass as 200. Both 100 and 599
  // are accepted.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 100 ||
      it->get<std::uint64_t>() > 599) {
    return bad(std::string("\"") + key + "\" is not an HTTP status");
  }
  out = it->get<int>();
  return {};
}

base::Error readMilliseconds(const Json& object, const char* key, Milliseconds& out) {
  // Starts from the current value, so an absent key writes the same duration back. Exactly
  // 86400000 ms is still accepted.
  std::uint64_t value = static_cast<std::uint64_t>(out.count());
  if (base::Error err = readUnsigned(object, key, value)) return err;
  if (value > 24ull * 3600 * 1000) return bad(std::string("\"") + key + "\" is over a day");
  out = Milliseconds(value);
  return {};
}

base::Error readSubscription(const Json& j, SubscriptionScript& out) {
  if (base::Error err =
          checkKeys(j, "subscription",
                    {"status", "body", "contentType", "location", "headerDelayMs", "bodySize"})) {
    return err;
  }
  // The braced list runs all the readers, left to right, before the loop looks at the first
  // result. The error reported is therefore the first in this order, and out may be partly filled
  // when one is returned.
  for (base::Error err :
       {readStatus(j, "status", out.status), readString(j, "body", out.body),
        readString(j, "contentType", out.contentType), readString(j, "location", out.location),
        readMilliseconds(j, "headerDelayMs", out.headerDelay),
        readUnsigned(j, "bodySize", out.bodySize)}) {
    if (err) return err;
  }
  // Compares two members, so it has to wait until both are read. A size of 0 means no padding and
  // is exempt; a size equal to the body's is allowed.
  if (out.bodySize > 0 && out.bodySize < out.body.size()) {
    return bad("\"bodySize\" is smaller than the body");
  }
  // A few times the client's limit is enough for any test of it.
  if (out.bodySize > 64ull << 20) return bad("\"bodySize\" is over 64 MiB");
  return {};
}

// Accepts either one of four names or an object with "raw". Any other JSON type falls through to
// checkKeys, which refuses it as not an object.
base::Result<OpenItem> readOpenItem(const Json& j) {
  OpenItem item;
  if (j.is_string()) {
    static const std::map<std::string, OpenItem::Kind> kinds = {
        {"current", OpenItem::Kind::current},
        {"refresh", OpenItem::Kind::refresh},
        {"alive", OpenItem::Kind::alive},
        {"disabled", OpenItem::Kind::disabled}};
    auto it = kinds.find(j.get<std::string>());
    if (it == kinds.end())
      return base::fail(bad("unknown open item \"" + j.get<std::string>() + "\""));
    item.kind = it->second;
    return item;
  }
  if (base::Error err = checkKeys(j, "open item", {"raw"})) return base::fail(err);
  // checkKeys only rejects extra keys, so an empty object passes it, and readString would take the
  // absent member without complaint.
  if (!j.contains("raw")) return base::fail(bad("an open item object has no \"raw\""));
  item.kind = OpenItem::Kind::raw;
  if (base::Error err = readString(j, "raw", item.raw)) return base::fail(err);
  return item;
}

base::Error readEvents(const Json& j, EventsScript& out) {
  if (base::Error err = checkKeys(j, "events",
                                  {"status", "contentType", "open", "aliveMs", "blockedNode",
                                   "closeAfterEvents", "closeCleanly", "crlf"})) {
    return err;
  }
  // Read through a 64-bit local because the field is an int; the cap below keeps the cast in
  // range. Unlike the other members, an absent key sets the field to 0 instead of leaving it
  // alone.
  std::uint64_t closeAfter = 0;
  for (base::Error err :
       {readStatus(j, "status", out.status), readString(j, "contentType", out.contentType),
        readMilliseconds(j, "aliveMs", out.aliveInterval),
        readBool(j, "blockedNode", out.blockedNode),
        readUnsigned(j, "closeAfterEvents", closeAfter),
        readBool(j, "closeCleanly", out.closeCleanly), readBool(j, "crlf", out.crlf)}) {
    if (err) return err;
  }
  if (closeAfter > 1000000) return bad("\"closeAfterEvents\" is too large");
  out.closeAfterEvents = static_cast<int>(closeAfter);
  if (auto it = j.find("open"); it != j.end()) {
    if (!it->is_array()) return bad("\"open\" is not a list");
    // A list that is present replaces the default items, so [] means that nothing is sent on
    // opening, while an absent "open" keeps the default.
    out.open.clear();
    for (const Json& element : *it) {
      auto item = readOpenItem(element);
      if (!item) return item.error();
      out.open.push_back(std::move(*item));
    }
  }
  return {};
}

// Each section is optional, so {} is a valid link made of the defaults of LinkScript.
base::Result<LinkScript> readLink(const Json& j) {
  LinkScript link;
  if (base::Error err = checkKeys(j, "link", {"disabled", "subscription", "events"})) {
    return base::fail(err);
  }
  if (base::Error err = readBool(j, "disabled", link.disabled)) return base::fail(err);
  if (auto it = j.find("subscription"); it != j.end()) {
    if (base::Error err = readSubscription(*it, link.subscription)) return base::fail(err);
  }
  if (auto it = j.find("events"); it != j.end()) {
    if (base::Error err = readEvents(*it, link.events)) return base::fail(err);
  }
  return link;
}

base::Error readUnlock(const Json& j, UnlockScript& out) {
  if (base::Error err = checkKeys(j, "unlock", {"passwords", "defaultStatus", "headerDelayMs"})) {
    return err;
  }
  if (base::Error err = readStatus(j, "defaultStatus", out.defaultStatus)) return err;
  if (base::Error err = readMilliseconds(j, "headerDelayMs", out.headerDelay)) return err;
  if (auto it = j.find("passwords"); it != j.end()) {
    if (!it->is_object()) return bad("\"passwords\" is not an object");
    for (const auto& [password, status] : it->items()) {
      int value = 0;
      // readStatus looks up a named member, so the bare value is wrapped in an object to share its
      // range check. Its message would name a "status" key that the script does not have, so it is
      // replaced.
      Json holder = {{"status", status}};
      if (base::Error err = readStatus(holder, "status", value)) {
        return bad("the status of a password is not an HTTP status");
      }
      out.passwords[password] = value;
    }
  }
  return {};
}

}  // namespace

// The token is one segment of a URL path. "." and ".." are refused because path normalization
// gives them a meaning of their own, while "..." passes. The ranges are spelled out so that the
// locale has no influence.
bool validToken(std::string_view token) {
  if (token.empty() || token.size() > 128 || token == "." || token == "..") return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '.' || c == '-';
  });
}

base::Result<Script> scriptFromJson(std::string_view text) {
  Json doc;
  try {
    // Parsing reports errors by exception; it is turned into a base::Error here, like every other
    // problem with the script.
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return base::fail(bad(std::string("not JSON: ") + e.what()));
  }
  Script script;
  if (base::Error err = checkKeys(doc, "the script", {"description", "links", "unlock"})) {
    return base::fail(err);
  }
  // The description is checked for its type but not stored.
  if (auto it = doc.find("description"); it != doc.end() && !it->is_string()) {
    return base::fail(bad("\"description\" is not a string"));
  }
  if (auto it = doc.find("links"); it != doc.end()) {
    if (!it->is_object()) return base::fail(bad("\"links\" is not an object"));
    for (const auto& [token, value] : it->items()) {
      if (!validToken(token)) return base::fail(bad("not a link token: " + base::quote(token)));
      auto link = readLink(value);
      // The readers below do not know which link they are in, so the token is added to the error
      // here.
      if (!link) return base::fail(base::wrapError("link " + token, link.error()));
      script.links[token] = std::move(*link);
    }
  }
  if (auto it = doc.find("unlock"); it != doc.end()) {
    if (base::Error err = readUnlock(*it, script.unlock)) return base::fail(err);
  }
  return script;
}

// Returns the body padded to exactly bodySize bytes. With "a: 1" and 70, a line break makes 5
// bytes, one comment line of 64 makes 69, and a single line break makes 70. The size is checked
// again because a SubscriptionScript need not come from readSubscription.
base::Result<std::string> servedBody(const SubscriptionScript& subscription) {
  std::string out = subscription.body;
  if (subscription.bodySize == 0) return out;
  if (subscription.bodySize < out.size())
    return base::fail(bad("\"bodySize\" is smaller than the body"));
  std::size_t size = static_cast<std::size_t>(subscription.bodySize);
  out.reserve(size);
  // Without the line break the first '#' would join the body's last line, where YAML reads it as
  // part of the value. A body that already has the full size is left untouched.
  if (out.size() < size && !out.empty() && out.back() != '\n') out += '\n';
  // Comment lines of at most 64 bytes; a last single byte is an empty line.
  while (out.size() < size) {
    std::size_t line = std::min<std::size_t>(64, size - out.size());
    // A comment line needs two bytes, '#' and the line break. For a single byte, line - 2 would
    // wrap around to a huge count.
    if (line == 1) {
      out += '\n';
    } else {
      out += '#';
      out.append(line - 2, 'x');
      out += '\n';
    }
  }
  return out;
}

// Builds a YAML configuration whose only node is the blocked one. The node name appears in the
// node and in the group, and the group name in the rule; each pair must stay equal or the
// reference points at nothing.
std::string disabledConfiguration(std::string_view blockedPassword) {
  std::string name(protocol::blockedNodeName);
  std::string out;
  out += "proxies:\n";
  out += "  - name: \"" + name + "\"\n";
  out += "    type: " + std::string(protocol::blockedNodeType) + "\n";
  out += "    server: \"" + std::string(protocol::blockedNodeServer) + "\"\n";
  out += "    port: " + std::to_string(protocol::blockedNodePort) + "\n";
  out += "    cipher: " + std::string(protocol::blockedNodeCipher) + "\n";
  // A JSON string is also a valid double-quoted YAML scalar, so quotes and backslashes in the
  // password come out escaped: a"b becomes "a\"b". The password must be UTF-8, as dump() throws on
  // other bytes.
  out += "    password: " + Json(std::string(blockedPassword)).dump() + "\n";
  out += "    udp: false\n";
  out += "proxy-groups:\n";
  out += "  - name: \"账号状态\"\n";
  out += "    type: select\n";
  out += "    proxies:\n";
  out += "      - \"" + name + "\"\n";
  out += "rules:\n";
  out += "  - \"MATCH,账号状态\"\n";
  return out;
}

std::string blockedNodeText(std::string_view blockedPassword) {
  // ordered_json keeps the members in the order written here, where the plain type would sort them
  // by name. The encoded result has no line breaks, so it fits on one "profile:" line.
  nlohmann::ordered_json node = {{"name", protocol::blockedNodeName},
                                 {"type", protocol::blockedNodeType},
                                 {"server", protocol::blockedNodeServer},
                                 {"port", protocol::blockedNodePort},
                                 {"cipher", protocol::blockedNodeCipher},
                                 {"password", blockedPassword},
                                 {"udp", false}};
  return base::base64UrlEncode(node.dump());
}

// Without a profile, kind "alive" and revision "5f" give "event: alive\ndata: 5f\n\n". The last,
// empty line is what ends an event for the reader, so it has to follow the optional profile line.
// The arguments are not escaped and must not contain line breaks.
std::string eventText(std::string_view kind, std::string_view revision, std::string_view profile,
                      bool crlf) {
  std::string_view end = crlf ? "\r\n" : "\n";
  std::string out;
  out.append("event: ").append(kind).append(end);
  out.append("data: ").append(revision).append(end);
  if (!profile.empty()) out.append("profile: ").append(profile).append(end);
  out.append(end);
  return out;
}

}  // namespace servicedouble
