#include "engine/connections_reply.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "engine/checks.h"
#include "engine/engine.h"
#include "engine/errors.h"

namespace engine {

using base::Error;
using base::fail;
using base::Result;

// Of two connections, the one that started later.
bool startedLater(const LiveConnection& a, const LiveConnection& b) {
  return a.start > b.start;
}

namespace {

// GET /connections read straight from its text. A busy core lists thousands of connections
// with two dozen members each, most of which the client never reads; building a tree of them,
// or keeping every connection, costs more than a snapshot may. Only the newest connections with
// a UUID id are kept, in a heap whose front is the oldest of them. Members match as
// base::findMember matches them (exact name or simple case folding, the last match decides, null
// leaves the zero value), and a value of the wrong type fails as base::readField fails.
class ConnectionReplyReader {
 public:
  // RapidJSON's reader handler.
  using Ch = char;
  bool Null() { return scalar(Kind::null); }
  bool Bool(bool) { return scalar(Kind::other); }
  bool Int(int v) { return integer(v); }
  bool Int64(std::int64_t v) { return integer(v); }
  bool Uint(unsigned v) { return integer(v); }
  bool Uint64(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return scalar(Kind::other);
    return integer(static_cast<std::int64_t>(v));
  }
  bool Double(double) { return scalar(Kind::other); }
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return scalar(Kind::other); }
  bool String(const Ch* text, rapidjson::SizeType length, bool) {
    text_ = std::string_view(text, length);
    return scalar(Kind::string);
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const Ch* text, rapidjson::SizeType length, bool) {
    pending_ = matchField(stack_.back().role, std::string_view(text, length));
    return true;
  }

  // The handler's own error, when it stopped the reading.
  const Error& error() const { return error_; }

  ConnectionReply take() { return std::move(reply_); }

 private:
  enum class Kind { null, integer, string, other };
  enum class Role { root, list, connection, metadata, chains, skipped };
  enum Field : int {
    none,
    uploadTotal,
    downloadTotal,
    connections,
    id,
    rule,
    upload,
    download,
    start,
    chains,
    metadata,
    network,
    sourceIp,
    sourcePort,
    destinationIp,
    destinationPort,
    host,
    fieldCount
  };
  struct Frame {
    Role role;
    bool object;
    // The members whose last value had the wrong type: a bit per field, and their errors,
    // allocated only for a frame that has one.
    std::uint32_t wrongMask = 0;
    std::unique_ptr<std::array<Error, fieldCount>> wrongs;

    void setWrong(Field field, Error e) {
      if (!wrongs) wrongs = std::make_unique<std::array<Error, fieldCount>>();
      (*wrongs)[field] = std::move(e);
      wrongMask |= 1u << field;
    }
    void clearWrong(Field field) { wrongMask &= ~(1u << field); }
    // The error of the first wrong member in field order, or none.
    Error firstWrong() const {
      if (!wrongMask) return {};
      return (*wrongs)[static_cast<std::size_t>(std::countr_zero(wrongMask))];
    }
  };

  // Exact name or simple case folding. Only a key beyond ASCII can fold to an ASCII name of
  // another length (KELVIN SIGN, ...).
  static bool sameName(std::string_view key, bool ascii, std::string_view name) {
    if (key.size() == name.size() && base::equalFoldAscii(key, name)) return true;
    return !ascii && base::equalFold(key, name);
  }

  static Field matchField(Role role, std::string_view key) {
    static constexpr std::pair<std::string_view, Field> rootFields[] = {
        {"uploadTotal", uploadTotal},
        {"downloadTotal", downloadTotal},
        {"connections", connections}};
    static constexpr std::pair<std::string_view, Field> connectionFields[] = {
        {"id", id},       {"rule", rule},     {"upload", upload},    {"download", download},
        {"start", start}, {"chains", chains}, {"metadata", metadata}};
    static constexpr std::pair<std::string_view, Field> metadataFields[] = {
        {"network", network},
        {"sourceIP", sourceIp},
        {"sourcePort", sourcePort},
        {"destinationIP", destinationIp},
        {"destinationPort", destinationPort},
        {"host", host}};
    std::span<const std::pair<std::string_view, Field>> fields;
    if (role == Role::root) fields = rootFields;
    if (role == Role::connection) fields = connectionFields;
    if (role == Role::metadata) fields = metadataFields;
    if (fields.empty()) return none;
    const bool ascii = std::all_of(key.begin(), key.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (const auto& [name, field] : fields)
      if (sameName(key, ascii, name)) return field;
    return none;
  }

  LiveConnection& current() { return current_; }

  bool integer(std::int64_t v) {
    integer_ = v;
    return scalar(Kind::integer);
  }

  // The string value just read; each invalid UTF-8 byte as U+FFFD, as base::parseJson reads it.
  std::string textValue() const {
    if (base::validUtf8(text_)) return std::string(text_);
    std::string out;
    out.reserve(text_.size() + 16);
    for (base::RuneAt r : base::runes(text_)) {
      if (r.rune == base::runeError && r.size == 1)
        out += "\xEF\xBF\xBD";
      else
        out += text_.substr(r.offset, r.size);
    }
    return out;
  }

  // A connection read in full: kept when it has a UUID id and is among the newest.
  // The heap orders start times and slot numbers only, so a newer connection moves one record
  // into the slot of the oldest instead of shifting records through the heap.
  void finishConnection() {
    std::vector<LiveConnection>& kept = reply_.connections;
    if (!isConnectionId(current_.id)) return;
    auto later = [](const Slot& a, const Slot& b) { return a.first > b.first; };
    if (kept.size() < historyLimit) {
      heap_.emplace_back(current_.start, kept.size());
      kept.push_back(std::move(current_));
      std::push_heap(heap_.begin(), heap_.end(), later);
    } else if (current_.start > heap_.front().first) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      const std::size_t slot = heap_.back().second;
      heap_.back().first = current_.start;
      kept[slot] = std::move(current_);
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
  }

  // Where a value goes: the field of the member it belongs to, or the list it is an item of.
  bool scalar(Kind kind) {
    if (stack_.empty()) return kind == Kind::null || wrongType("the connections reply");
    Frame& top = stack_.back();
    switch (top.role) {
      case Role::list:
        if (kind != Kind::null) {
          markWrong(connections, "a non-object into a connection");
          top.role = Role::skipped;
        }
        return true;
      case Role::chains:
        if (kind == Kind::null) {
          current().chains.emplace_back();
        } else if (kind == Kind::string) {
          current().chains.push_back(textValue());
        } else {
          markWrong(chains, "a non-string into an item of \"chains\"");
          top.role = Role::skipped;
        }
        return true;
      case Role::skipped:
        return true;
      default:
        return member(top, kind);
    }
  }

  bool member(Frame& top, Kind kind) {
    const Field field = std::exchange(pending_, none);
    if (field == none) return true;
    top.clearWrong(field);
    switch (field) {
      case uploadTotal:
      case downloadTotal:
      case upload:
      case download: {
        std::int64_t& out = field == uploadTotal     ? reply_.uploadTotal
                            : field == downloadTotal ? reply_.downloadTotal
                            : field == upload        ? current().upload
                                                     : current().download;
        out = kind == Kind::integer ? integer_ : 0;
        if (kind != Kind::integer && kind != Kind::null)
          top.setWrong(field, typeError("an integer"));
        return true;
      }
      case start:
        current().start = WallTime();
        if (kind == Kind::string) {
          auto t = parseRfc3339(text_);
          if (t)
            current().start = *t;
          else
            top.setWrong(field, Error::wrap(t.error(), "parsing time " + base::quote(textValue())));
        } else if (kind != Kind::null) {
          top.setWrong(field, typeError("a time"));
        }
        return true;
      case connections:
        reply_.connections.clear();
        heap_.clear();
        break;
      case chains:
        current().chains.clear();
        break;
      case metadata:
        clearMetadata();
        break;
      default: {
        std::string& out = textField(field);
        out.clear();
        if (kind == Kind::string) out = textValue();
        if (kind != Kind::string && kind != Kind::null) top.setWrong(field, typeError("a string"));
        return true;
      }
    }
    // A list or record member given a scalar: null empties it, anything else is wrong.
    if (kind != Kind::null) top.setWrong(field, typeError("a scalar into a list or record"));
    return true;
  }

  void clearMetadata() {
    LiveConnection& c = current();
    for (std::string* m :
         {&c.network, &c.sourceIp, &c.sourcePort, &c.destinationIp, &c.destinationPort, &c.host})
      m->clear();
  }

  std::string& textField(Field field) {
    LiveConnection& c = current();
    switch (field) {
      case id:
        return c.id;
      case rule:
        return c.rule;
      case network:
        return c.network;
      case sourceIp:
        return c.sourceIp;
      case sourcePort:
        return c.sourcePort;
      case destinationIp:
        return c.destinationIp;
      case destinationPort:
        return c.destinationPort;
      default:
        return c.host;
    }
  }

  bool open(bool object) {
    if (stack_.size() >= static_cast<std::size_t>(base::maxJsonDepth)) {
      error_ = Error::wrap(base::jsonErrors::syntax, "json: exceeded max depth");
      return false;
    }
    Role role = Role::skipped;
    if (stack_.empty()) {
      if (!object) return wrongType("the connections reply");
      role = Role::root;
    } else {
      Frame& top = stack_.back();
      if (top.role == Role::list) {
        if (object) {
          current_ = LiveConnection();
          role = Role::connection;
        } else {
          markWrong(connections, "an array into a connection");
          top.role = Role::skipped;
        }
      } else if (top.role == Role::chains) {
        markWrong(chains, "a list or record into an item of \"chains\"");
        top.role = Role::skipped;
      } else if (top.object && top.role != Role::skipped) {
        const Field field = std::exchange(pending_, none);
        if (field != none) {
          top.clearWrong(field);
          if (field == metadata && object) {
            clearMetadata();
            role = Role::metadata;
          } else if (field == connections && !object) {
            reply_.connections.clear();
            heap_.clear();
            role = Role::list;
          } else if (field == chains && !object) {
            current().chains.clear();
            role = Role::chains;
          } else {
            top.setWrong(field,
                         typeError(object ? "an object into a field" : "an array into a field"));
          }
        }
      }
    }
    stack_.push_back(Frame{role, object});
    return true;
  }

  bool close() {
    Frame& top = stack_.back();
    if (Error e = top.firstWrong()) {
      error_ = std::move(e);
      return false;
    }
    if (top.role == Role::connection) finishConnection();
    stack_.pop_back();
    return true;
  }

  // A wrong item in the list on top: the member `field` that holds the list is wrong.
  void markWrong(Field field, std::string_view what) {
    stack_[stack_.size() - 2].setWrong(field, typeError(what));
  }

  bool wrongType(std::string_view what) {
    error_ = typeError(std::string("a value of the wrong type into ") + std::string(what));
    return false;
  }

  using Slot = std::pair<WallTime, std::size_t>;  // start time, index in reply_.connections

  ConnectionReply reply_;
  std::vector<Slot> heap_;
  LiveConnection current_;
  std::vector<Frame> stack_;
  Field pending_ = none;
  std::int64_t integer_ = 0;
  std::string_view text_;
  Error error_;
};

// A reply body as RapidJSON's input stream, read in blocks while the parse goes on, so the
// parse keeps pace with the transfer and holds one block, not the whole reply. The end of the
// body, a read error and the size limit all read as the end of the text; `error` tells them
// apart.
class BodyStream {
 public:
  using Ch = char;
  explicit BodyStream(net::Body& body) : body_(body) {}

  // The reader calls these for every byte: the common case stays inline.
  Ch Peek() { return next_ != end_ ? *next_ : slowPeek(); }
  Ch Take() { return next_ != end_ ? *next_++ : slowTake(); }
  std::size_t Tell() const { return dropped_ + static_cast<std::size_t>(next_ - buffer_.data()); }
  // Never written to.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  // Whether the body begins with the bytes of `prefix`.
  bool startsWith(std::string_view prefix) {
    while (static_cast<std::size_t>(end_ - next_) < prefix.size() && more()) {
    }
    return std::string_view(next_, static_cast<std::size_t>(end_ - next_)).starts_with(prefix);
  }
  const Error& error() const { return error_; }

 private:
  // Appends the next block behind what is unread; false at the end.
  bool more() {
    if (error_ || done_) return false;
    if (read_ >= maxConnectionsReply) {
      error_ = Error::wrap(base::jsonErrors::syntax, "json: the reply is too large");
      return false;
    }
    const std::size_t kept = static_cast<std::size_t>(end_ - next_);
    dropped_ += static_cast<std::size_t>(next_ - buffer_.data());
    std::memmove(buffer_.data(), next_, kept);
    next_ = buffer_.data();
    end_ = next_ + kept;
    auto n = body_.read(reinterpret_cast<std::uint8_t*>(end_),
                        std::min(buffer_.size() - kept, maxConnectionsReply - read_));
    if (!n) {
      error_ = n.error();
      return false;
    }
    if (*n == 0) {
      done_ = true;
      return false;
    }
    read_ += *n;
    end_ += *n;
    return true;
  }
  bool fill() {
    while (next_ == end_)
      if (!more()) return false;
    return true;
  }
  [[gnu::noinline]] Ch slowPeek() { return fill() ? *next_ : '\0'; }
  [[gnu::noinline]] Ch slowTake() { return fill() ? *next_++ : '\0'; }

  net::Body& body_;
  std::array<char, 64 * 1024> buffer_;
  char* next_ = buffer_.data();
  char* end_ = buffer_.data();
  std::size_t dropped_ = 0;  // bytes taken before the start of the buffer
  std::size_t read_ = 0;
  bool done_ = false;
  Error error_;
};

}  // namespace

// The first JSON value of a reply body as a connections reply.
Result<ConnectionReply> readConnectionReply(net::Body& body) {
  BodyStream in(body);
  if (in.startsWith("\xEF\xBB\xBF"))
    return fail(Error::wrap(base::jsonErrors::syntax, "json: invalid character looking for value"));
  ConnectionReplyReader reader;
  rapidjson::Reader parser;
  rapidjson::ParseResult parsed =
      parser.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(in, reader);
  if (in.error()) return fail(in.error());
  if (reader.error()) return fail(reader.error());
  if (parsed.IsError())
    return fail(Error::wrap(base::jsonErrors::syntax,
                            std::string("json: ") + rapidjson::GetParseError_En(parsed.Code()) +
                                " at offset " + std::to_string(parsed.Offset())));
  return reader.take();
}

}  // namespace engine
