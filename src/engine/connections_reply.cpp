#include "engine/connections_reply.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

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

// The whole reply body as RapidJSON's in-situ input stream: the body is received into one buffer
// as the parse asks for more (while the parse runs, the system keeps receiving into the socket's
// buffer), and strings are unescaped in place, so no string is copied while the parse runs and
// the readers keep offsets of the text they need. The buffer is as large as the reply's
// Content-Length says, or grows by reallocation, which keeps offsets valid; the pointer that
// PutBegin hands out is therefore only good until the next read, and the handler takes a
// string's place from lastString() instead. The end of the body, a read error and the size limit
// all read as the end of the text; `error` tells them apart.
class ReplyText {
 public:
  using Ch = char;
  // Room for `expected` bytes at once when the size is known, up to the size limit.
  ReplyText(net::Body& body, std::size_t expected) : body_(body) {
    reserve(expected > 0 ? std::min(expected, maxConnectionsReply) : firstCapacity);
  }

  // The reader calls these for every byte: the common case stays inline.
  Ch Peek() { return next_ != size_ ? text_[next_] : slowPeek(); }
  Ch Take() { return next_ != size_ ? text_[next_++] : slowTake(); }
  std::size_t Tell() const { return next_; }
  // Unescaped strings are written over their own text, behind the reading position.
  Ch* PutBegin() {
    put_ = begin_ = next_;
    return text_.get() + put_;
  }
  void Put(Ch c) { text_[put_++] = c; }
  std::size_t PutEnd(Ch*) { return put_ - begin_; }
  void Flush() {}

  // Moves over the bytes of a string that need no unescaping (not '"', '\\' or a control
  // character) among those received, copying them down when an escape came before.
  void scanPlain() {
    const char* const text = text_.get();
    std::size_t at = next_;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (size_ - at >= 16) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
      // s <= 0x1F (unsigned) <=> max(s, 0x1F) == 0x1F
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(s, control), control));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask) {
        at += static_cast<std::size_t>(std::countr_zero(mask));
        return movePlain(at);
      }
      at += 16;
    }
#endif
    while (at != size_ && plain(text[at])) ++at;
    movePlain(at);
  }

  // The place of the string or key just read: its offset in text(); its length is the reader's.
  std::size_t lastString() const {
    return begin_;
  }
  const char* text() const {
    return text_.get();
  }

  // Whether the body begins with the bytes of `prefix`.
  bool startsWith(std::string_view prefix) {
    while (size_ < prefix.size() && more()) {
    }
    return std::string_view(text_.get(), size_).starts_with(prefix);
  }
  const Error& error() const {
    return error_;
  }

 private:
  static constexpr std::size_t firstCapacity = 256 * 1024;

  static bool plain(char c) {
    return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  }

  // Moves the reading position to `at`, copying the bytes down to the writing position when an
  // escape made the string shorter than its text.
  void movePlain(std::size_t at) {
    if (put_ != next_) std::memmove(text_.get() + put_, text_.get() + next_, at - next_);
    put_ += at - next_;
    next_ = at;
  }

  // Receives the next bytes of the body behind those held; false at the end.
  bool more() {
    if (error_ || done_) return false;
    if (size_ >= maxConnectionsReply) {
      error_ = Error::wrap(base::jsonErrors::syntax, "json: the reply is too large");
      return false;
    }
    if (size_ == capacity_) reserve(std::min(capacity_ * 2, maxConnectionsReply));
    auto n = body_.read(reinterpret_cast<std::uint8_t*>(text_.get() + size_), capacity_ - size_);
    if (!n) {
      error_ = n.error();
      return false;
    }
    if (*n == 0) {
      done_ = true;
      return false;
    }
    size_ += *n;
    return true;
  }
  void reserve(std::size_t capacity) {
    auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_) std::memcpy(fresh.get(), text_.get(), size_);
    text_ = std::move(fresh);
    capacity_ = capacity;
  }
  bool fill() {
    while (next_ == size_)
      if (!more()) return false;
    return true;
  }
  [[gnu::noinline]] Ch slowPeek() {
    return fill() ? text_[next_] : '\0';
  }
  [[gnu::noinline]] Ch slowTake() {
    return fill() ? text_[next_++] : '\0';
  }

  net::Body& body_;
  std::unique_ptr<char[]> text_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;   // bytes received
  std::size_t next_ = 0;   // the reading position
  std::size_t put_ = 0;    // the writing position of the string being unescaped
  std::size_t begin_ = 0;  // where that string begins
  bool done_ = false;
  Error error_;
};

// A run of the reply's text: an unescaped string the reader kept the place of.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// One connection while the reply is read: its texts as places in the reply.
struct PendingConnection {
  TextSpan id, rule, network, sourceIp, sourcePort, destinationIp, destinationPort, host;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  WallTime start{};
  std::vector<TextSpan> chains;

  // Empty again, keeping the memory of the chains.
  void reset() {
    chains.clear();
    id = rule = network = sourceIp = sourcePort = destinationIp = destinationPort = host = {};
    upload = download = 0;
    start = WallTime();
  }
};

// GET /connections read straight from its text. A busy core lists thousands of connections
// with two dozen members each, most of which the client never reads; building a tree of them,
// or keeping every connection, costs more than a snapshot may. Only the newest connections with
// a UUID id are kept, in a heap whose front is the oldest of them, as places in the reply's text
// until the end, when the kept ones become texts. Members match as base::findMember matches them
// (exact name or simple case folding, the last match decides, null leaves the zero value), and a
// value of the wrong type fails as base::readField fails.
class ConnectionReplyReader {
 public:
  explicit ConnectionReplyReader(const ReplyText& in) : in_(in) {}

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
  bool String(const Ch*, rapidjson::SizeType length, bool) {
    text_ = {in_.lastString(), length};
    return scalar(Kind::string);
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const Ch*, rapidjson::SizeType length, bool) {
    pending_ = matchField(stack_.back().role, view({in_.lastString(), length}));
    return true;
  }

  // The handler's own error, when it stopped the reading.
  const Error& error() const { return error_; }

  // The kept connections as texts, in the order of their slots.
  ConnectionReply take() {
    ConnectionReply reply;
    reply.uploadTotal = uploadTotal_;
    reply.downloadTotal = downloadTotal_;
    reply.connections.reserve(kept_.size());
    for (const PendingConnection& p : kept_) {
      LiveConnection& c = reply.connections.emplace_back();
      c.id = textValue(p.id);
      c.rule = textValue(p.rule);
      c.upload = p.upload;
      c.download = p.download;
      c.start = p.start;
      c.chains.reserve(p.chains.size());
      for (const TextSpan& item : p.chains) c.chains.push_back(textValue(item));
      c.network = textValue(p.network);
      c.sourceIp = textValue(p.sourceIp);
      c.sourcePort = textValue(p.sourcePort);
      c.destinationIp = textValue(p.destinationIp);
      c.destinationPort = textValue(p.destinationPort);
      c.host = textValue(p.host);
    }
    return reply;
  }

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
    // The first letters first: most keys of a connection are no member the client reads.
    if (key.size() == name.size() && base::toLowerAscii(key[0]) == base::toLowerAscii(name[0]) &&
        base::equalFoldAscii(key, name))
      return true;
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

  std::string_view view(TextSpan span) const { return {in_.text() + span.offset, span.size}; }

  // A string of the reply as text; each invalid UTF-8 byte as U+FFFD, as base::parseJson reads
  // it.
  std::string textValue(TextSpan span) const {
    const std::string_view text = view(span);
    if (base::validUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (base::RuneAt r : base::runes(text)) {
      if (r.rune == base::runeError && r.size == 1)
        out += "\xEF\xBF\xBD";
      else
        out += text.substr(r.offset, r.size);
    }
    return out;
  }

  bool integer(std::int64_t v) {
    integer_ = v;
    return scalar(Kind::integer);
  }

  // A connection read in full: kept when it has a UUID id and is among the newest.
  // The heap orders start times and slot numbers only, so a newer connection takes the slot of
  // the oldest instead of moving records through the heap; the slot's old record becomes the
  // next connection's, with its memory.
  void finishConnection() {
    if (!isConnectionId(view(current_.id))) return;
    auto later = [](const Slot& a, const Slot& b) { return a.first > b.first; };
    if (kept_.size() < historyLimit) {
      heap_.emplace_back(current_.start, kept_.size());
      kept_.push_back(current_);
      std::push_heap(heap_.begin(), heap_.end(), later);
    } else if (current_.start > heap_.front().first) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      const std::size_t slot = heap_.back().second;
      heap_.back().first = current_.start;
      std::swap(kept_[slot], current_);
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
  }

  void clearConnections() {
    kept_.clear();
    heap_.clear();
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
          current_.chains.emplace_back();
        } else if (kind == Kind::string) {
          current_.chains.push_back(text_);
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
        std::int64_t& out = field == uploadTotal     ? uploadTotal_
                            : field == downloadTotal ? downloadTotal_
                            : field == upload        ? current_.upload
                                                     : current_.download;
        out = kind == Kind::integer ? integer_ : 0;
        if (kind != Kind::integer && kind != Kind::null)
          top.setWrong(field, typeError("an integer"));
        return true;
      }
      case start:
        current_.start = WallTime();
        if (kind == Kind::string) {
          auto t = parseRfc3339(view(text_));
          if (t)
            current_.start = *t;
          else
            top.setWrong(field,
                         Error::wrap(t.error(), "parsing time " + base::quote(textValue(text_))));
        } else if (kind != Kind::null) {
          top.setWrong(field, typeError("a time"));
        }
        return true;
      case connections:
        clearConnections();
        break;
      case chains:
        current_.chains.clear();
        break;
      case metadata:
        clearMetadata();
        break;
      default: {
        TextSpan& out = textField(field);
        out = kind == Kind::string ? text_ : TextSpan();
        if (kind != Kind::string && kind != Kind::null) top.setWrong(field, typeError("a string"));
        return true;
      }
    }
    // A list or record member given a scalar: null empties it, anything else is wrong.
    if (kind != Kind::null) top.setWrong(field, typeError("a scalar into a list or record"));
    return true;
  }

  void clearMetadata() {
    PendingConnection& c = current_;
    c.network = c.sourceIp = c.sourcePort = c.destinationIp = c.destinationPort = c.host = {};
  }

  TextSpan& textField(Field field) {
    PendingConnection& c = current_;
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
          current_.reset();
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
            clearConnections();
            role = Role::list;
          } else if (field == chains && !object) {
            current_.chains.clear();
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

  using Slot = std::pair<WallTime, std::size_t>;  // start time, index in kept_

  const ReplyText& in_;
  std::int64_t uploadTotal_ = 0;
  std::int64_t downloadTotal_ = 0;
  std::vector<PendingConnection> kept_;
  std::vector<Slot> heap_;
  PendingConnection current_;
  std::vector<Frame> stack_;
  Field pending_ = none;
  std::int64_t integer_ = 0;
  TextSpan text_;
  Error error_;
};

using ReplyParser = rapidjson::Reader;

}  // namespace

}  // namespace engine

// RapidJSON scans strings 16 bytes at a time only in its own string streams; the reply's stream
// takes the same road through this hook of the reader (an explicit specialisation, to which
// access checks do not apply).
template <>
template <>
inline void engine::ReplyParser::ScanCopyUnescapedString<engine::ReplyText, engine::ReplyText>(
    engine::ReplyText& is, engine::ReplyText&) {
  is.scanPlain();
}

namespace engine {

// The first JSON value of a reply body as a connections reply.
Result<ConnectionReply> readConnectionReply(net::Body& body, std::size_t expectedSize) {
  ReplyText in(body, expectedSize);
  if (in.startsWith("\xEF\xBB\xBF"))
    return fail(Error::wrap(base::jsonErrors::syntax, "json: invalid character looking for value"));
  ConnectionReplyReader reader(in);
  ReplyParser parser;
  rapidjson::ParseResult parsed =
      parser.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                   rapidjson::kParseStopWhenDoneFlag>(in, reader);
  if (in.error()) return fail(in.error());
  if (reader.error()) return fail(reader.error());
  if (parsed.IsError())
    return fail(Error::wrap(base::jsonErrors::syntax,
                            std::string("json: ") + rapidjson::GetParseError_En(parsed.Code()) +
                                " at offset " + std::to_string(parsed.Offset())));
  return reader.take();
}

}  // namespace engine
