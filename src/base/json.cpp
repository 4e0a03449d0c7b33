/*
 * Turns JSON text into Json trees, writes trees back as text, and copies object members into typed
 * variables. Ordinary text goes through parseWith, which applies the same checks for both plain
 * parsers before nlohmann's parser runs; secret text gets those checks too but is then read by
 * SecretReader. Writing is one iterative routine, writeValue, whose put overloads send the output
 * either to a string or to a SecretBuffer. The field readers look a member up, leave the target
 * alone when it is absent or null, and report a mismatch through typeError.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <utility>

#include "base/secret.h"
#include "base/text.h"
#include "base/utf8.h"

namespace base {

namespace {

constexpr std::string_view lowerHex = "0123456789abcdef";

Error syntaxError(std::string message) {
  return Error::wrap(jsonErrors::syntax, "json: " + std::move(message));
}

// Refuses nesting deeper than maxJsonDepth before the parser sees it. With `firstValueOnly` the
// scan ends with the first complete array or object.
Error checkDepth(std::string_view text, bool firstValueOnly) {
  // Counts brackets without checking that their kinds match, which is left to the parser.
  // "[[1],2]" takes depth through 1, 2, 1, 0. Working on raw bytes is sound before any UTF-8
  // repair, because the bytes of a multi-byte character are 0x80 or above and cannot look like a
  // quote, backslash or bracket.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skipping the byte after a backslash keeps an escaped quote from ending the string, so
      // brackets later in that string are still not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Depth equal to maxJsonDepth is still accepted; the next opening bracket is refused.
      if (++depth > maxJsonDepth) return syntaxError("exceeded max depth");
    } else if (c == ']' || c == '}') {
      // With firstValueOnly, whatever follows the first closed container must not count: in
      // `{"a":1} [[[` the scan stops at the brace.
      if (--depth <= 0 && firstValueOnly) return {};
      if (depth < 0) return {};  // the parser reports the stray bracket
    }
  }
  return {};
}

// Each invalid UTF-8 byte as U+FFFD; inside a string that is what the value holds, elsewhere it
// is a syntax error either way.
std::string coerceUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (RuneAt r : runes(text)) {
    // A size of 1 is what marks a bad byte: a U+FFFD properly written in the text has the same
    // rune but takes three bytes, and is copied as it stands.
    if (r.rune == runeError && r.size == 1)
      out += "\xEF\xBF\xBD";
    else
      out += text.substr(r.offset, r.size);
  }
  return out;
}

// nlohmann's parser silently skips a leading byte order mark, so it has to be refused before that
// parser is called.
Error refuseByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return syntaxError("invalid character 'ï' looking for beginning of value");
  return {};
}

// Runs the checks shared by parseJson and parseJsonPrefix, then `parse`, whose exceptions become
// syntax errors here so that none reaches the caller.
template <class Parse>
Result<Json> parseWith(std::string_view text, bool firstValueOnly, Parse parse) {
  if (Error e = refuseByteOrderMark(text)) return fail(e);
  if (Error e = checkDepth(text, firstValueOnly)) return fail(e);
  // Declared outside the `if` because `text` may be made to view it, and it must then live until
  // `parse` has returned.
  std::string coerced;
  if (!validUtf8(text)) {
    coerced = coerceUtf8(text);
    text = coerced;
  }
  try {
    return parse(text);
  } catch (const std::exception& e) {
    return fail(syntaxError(e.what()));
  }
}

// The reader of parseSecretJson: strict JSON, iterative (one frame per open array or object),
// and no block it frees holds any part of the text. Each string is decoded into a string
// reserved at its escaped length, which it never outgrows; an object's members are gathered in
// a vector that moves them as it grows and then put into the object at their final count
// (nlohmann's ordered map copies its members when it grows, because its keys are const).
// Numbers, which are no secret, are read by nlohmann's parser so that both trees agree.
class SecretReader {
 public:
  explicit SecretReader(std::string_view text) : s_(text) {}

  // The outer loop reads the start of one value per turn; the inner loop stores a finished value
  // and goes on closing containers as long as they end right there. For `[[1]]` two turns open
  // frames, the third reads 1, and the inner loop then stores it, closes the inner array, stores
  // that, closes the outer one and returns it.
  Result<Json> read() {
    std::vector<Frame> open;
    skipSpace();
    for (;;) {
      // A value starts here: a scalar, or an array or object that opens a frame.
      Json value;
      const char c = peek();
      if (c == '[' || c == '{') {
        ++at_;
        skipSpace();
        const bool object = c == '{';
        open.push_back(Frame{object, object ? Json() : Json::array(), {}});
        // An empty container is closed at once and takes the path of a finished value. Otherwise
        // the loop restarts with the frame open, for an object after its first key has been read,
        // so a value is due in both cases.
        if (peek() == (object ? '}' : ']')) {
          ++at_;
          value = close(open);
        } else {
          if (object && !readKey(open.back())) return fail();
          continue;
        }
      } else if (!readScalar(value)) {
        return fail();
      }
      // Put the value in its place, then close every container that ends after it.
      for (;;) {
        if (open.empty()) {
          skipSpace();
          // Anything but white space after the outermost value is an error, as in `1 2`.
          if (at_ != s_.size()) return fail();
          return value;
        }
        Frame& top = open.back();
        // readKey has already added the member with a null in place of its value, so the last
        // member is the one to fill.
        if (top.object)
          top.members.back().second = std::move(value);
        else
          top.array.push_back(std::move(value));
        skipSpace();
        const char next = peek();
        if (next == ',') {
          ++at_;
          skipSpace();
          // After a comma another key or value is required. `{"a":1,}` fails here because readKey
          // finds no quote, and `[1,]` fails on the next turn because readScalar knows no value
          // starting with a bracket.
          if (top.object && !readKey(top)) return fail();
          break;
        }
        if (next != (top.object ? '}' : ']')) return fail();
        ++at_;
        // close() pops the frame that `top` refers to, so the loop must fetch open.back() again
        // before it stores the value.
        value = close(open);
      }
    }
  }

 private:
  // An open container. `array` gathers elements when `object` is false, and `members` gathers
  // pairs in text order, repeats included, when it is true; the other one stays unused.
  struct Frame {
    bool object;
    Json array;
    std::vector<std::pair<std::string, Json>> members;
  };

  // Gives NUL at the end of the text. That is unambiguous because parseSecretJson refuses text
  // holding a NUL byte, and since NUL matches no token, each caller fails at the end without a
  // bounds check of its own.
  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }

  void skipSpace() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }

  // Names an offset and none of the text, so the message cannot disclose a secret. The offset
  // counts bytes of the text given to the reader, which is the repaired copy when the input held
  // invalid UTF-8. The name hides base::fail, hence the qualified call.
  Result<Json> fail() const {
    return base::fail(syntaxError("invalid JSON at offset " + std::to_string(at_)));
  }

  // Ends the innermost frame and gives its value.
  static Json close(std::vector<Frame>& open) {
    Frame frame = std::move(open.back());
    open.pop_back();
    if (!frame.object) return std::move(frame.array);
    Json object = Json::object();
    auto& map = object.get_ref<Json::object_t&>();
    // Reserving first means emplace_back never regrows the map, which would copy the members.
    // Repeated keys make the final count smaller than this, not larger.
    map.reserve(frame.members.size());
    for (auto& [key, member] : frame.members) {
      // A repeated key keeps its first place and takes the later value, as nlohmann's does.
      auto it = map.find(key);
      if (it != map.end())
        it->second = std::move(member);
      else
        map.emplace_back(std::move(key), std::move(member));
    }
    return object;
  }

  // `"key" :` and a member waiting for its value.
  bool readKey(Frame& frame) {
    std::string key;
    if (peek() != '"' || !readString(key)) return false;
    skipSpace();
    if (peek() != ':') return false;
    ++at_;
    skipSpace();
    frame.members.emplace_back(std::move(key), Json());
    return true;
  }

  bool readScalar(Json& out) {
    const char c = peek();
    if (c == '"') {
      std::string text;
      if (!readString(text)) return false;
      out = Json(std::move(text));
      return true;
    }
    for (auto [word, value] : {std::pair<std::string_view, Json>{"true", Json(true)},
                               {"false", Json(false)},
                               {"null", Json(nullptr)}}) {
      // Matches by prefix alone: in `truex` the word is taken and the caller then refuses the `x`,
      // which is neither a separator nor the end.
      if (s_.substr(at_).starts_with(word)) {
        at_ += word.size();
        out = std::move(value);
        return true;
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) return readNumber(out);
    return false;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Walks JSON's number grammar first to find where the number ends, then hands exactly that piece
  // to nlohmann. `at_` moves only on success, so an error reports the start of the number.
  bool readNumber(Json& out) {
    std::size_t i = at_;
    auto digits = [&] {
      const std::size_t from = i;
      while (i < s_.size() && digit(s_[i])) ++i;
      return i > from;
    };
    if (s_[i] == '-') ++i;
    // A leading zero stands alone: `01` is read as 0, and the caller then refuses the leftover 1.
    if (i < s_.size() && s_[i] == '0')
      ++i;
    else if (!digits())
      return false;
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (!digits()) return false;
    }
    try {
      out = Json::parse(s_.substr(at_, i - at_));  // refuses a number out of range
    } catch (const std::exception&) {
      return false;
    }
    at_ = i;
    return out.is_number();
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits at i, or -1.
  long hex4(std::size_t i) const {
    if (i + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const int h = hexValue(s_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate; readString refuses lone surrogates
  // and joins pairs before calling it.
  static void putUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // The string at the opening quote, into `out`.
  bool readString(std::string& out) {
    // Its escaped length first: decoding only ever shortens it, so `out` never grows.
    std::size_t end = at_ + 1;
    // An escape counts as two bytes, so an escaped quote does not end the scan. A backslash as the
    // last byte pushes `end` past the text, which the check after the loop refuses.
    while (end < s_.size() && s_[end] != '"') {
      // The cast matters where char is signed: bytes of multi-byte characters would otherwise be
      // negative and be refused as control characters.
      if (static_cast<unsigned char>(s_[end]) < 0x20) return false;
      end += s_[end] == '\\' ? 2 : 1;
    }
    if (end >= s_.size()) return false;
    out.reserve(end - at_ - 1);
    std::size_t i = at_ + 1;
    while (i < end) {
      const char c = s_[i];
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      // Cannot read past the text: the scan above stepped over each escape whole, so a backslash
      // before `end` has its second byte before `end` too.
      const char e = s_[i + 1];
      i += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          continue;
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'u':
          break;
        default:
          return false;
      }
      // Four digits cannot reach across the closing quote, since a quote is no hexadecimal digit
      // and makes hex4 give -1.
      long c1 = hex4(i);
      if (c1 < 0) return false;
      i += 4;
      if (c1 >= 0xDC00 && c1 <= 0xDFFF) return false;  // a low surrogate alone
      if (c1 >= 0xD800 && c1 <= 0xDBFF) {
        if (i + 2 > end || s_[i] != '\\' || s_[i + 1] != 'u') return false;
        const long c2 = hex4(i + 2);
        // Also covers bad digits, because hex4's -1 lies below 0xDC00.
        if (c2 < 0xDC00 || c2 > 0xDFFF) return false;
        i += 6;
        c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
      }
      putUtf8(out, static_cast<char32_t>(c1));
    }
    if (i != end) return false;  // an escape ran into the closing quote
    at_ = end + 1;
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// The writer's output: a plain string, or a buffer that zeroes every block it gives up, for
// text that holds a secret.
void put(std::string& out, std::string_view text) {
  out += text;
}
void put(std::string& out, char c) {
  out += c;
}
void put(SecretBuffer& out, std::string_view text) {
  out.append(ByteView(text));
}
void put(SecretBuffer& out, char c) {
  out.append(static_cast<std::uint8_t>(c));
}

// The put overloads must stay declared above the templates that use them: for a std::string,
// argument-dependent lookup searches only namespace std and would not find them at instantiation.
template <class Out>
void writeString(Out& out, std::string_view s) {
  put(out, '"');
  for (RuneAt r : runes(s)) {
    char32_t c = r.rune;
    switch (c) {
      case '"':
        put(out, "\\\"");
        continue;
      case '\\':
        put(out, "\\\\");
        continue;
      case '\n':
        put(out, "\\n");
        continue;
      case '\r':
        put(out, "\\r");
        continue;
      case '\t':
        put(out, "\\t");
        continue;
      case '\b':
        put(out, "\\b");
        continue;
      case '\f':
        put(out, "\\f");
        continue;
      default:
        break;
    }
    // A bad byte is written as an escape, while a real U+FFFD, three bytes long, falls through to
    // the last branch and is copied.
    if (c == runeError && r.size == 1) {
      put(out, "\\ufffd");
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      put(out, "\\u");
      for (int shift = 12; shift >= 0; shift -= 4) put(out, lowerHex[(c >> shift) & 0x0F]);
    } else {
      put(out, s.substr(r.offset, r.size));
    }
  }
  put(out, '"');
}

// A float64 as Go writes it: the shortest text that reads back, in plain notation from 1e-6 up
// to below 1e21 and in exponent notation outside, with a one-digit negative exponent unpadded.
template <class Out>
Error writeDouble(Out& out, double f) {
  // JSON has no notation for NaN or the infinities, so they are refused instead of being written
  // as text that no parser would accept.
  if (!std::isfinite(f))
    return Error::wrap(jsonErrors::unsupportedValue,
                       "json: unsupported value: " + std::string(std::isnan(f) ? "NaN" : "Inf"));
  double a = std::fabs(f);
  // Zero is excluded because it is below 1e-6 yet belongs in plain notation. A whole number such
  // as 1.0 comes out as `1`, so reading it back gives an integer, not a float.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc())
    return Error::wrap(jsonErrors::unsupportedValue, "json: unsupported value");
  std::string text(buffer, end);
  std::size_t n = text.size();
  // to_chars pads exponents to two digits: 1e-7 gives `1e-07`, and dropping the zero leaves
  // `1e-7`. `1e-10` has no zero in that place and stays. Positive exponents start at 21 here and
  // need no trimming.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0')
    text.erase(n - 2, 1);
  put(out, text);
  return {};
}

// Iterative, so that deeply nested values cannot exhaust the stack.
template <class Out>
Error writeValue(Out& out, const Json& root) {
  // A container being written, with the next member to write. It points into the tree, which must
  // not change until writing ends.
  struct Frame {
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  // Writes a scalar whole, but for a container just the opening bracket, pushing a frame for the
  // loop below to finish. On an error `out` keeps the partial text, which writeJson and
  // writeSecretJson discard by returning the error.
  auto open = [&](const Json& v) -> Error {
    switch (v.type()) {
      case Json::value_t::null:
        put(out, "null");
        return {};
      case Json::value_t::boolean:
        put(out, v.get<bool>() ? "true" : "false");
        return {};
      case Json::value_t::number_integer:
        put(out, std::to_string(v.get<std::int64_t>()));
        return {};
      case Json::value_t::number_unsigned:
        put(out, std::to_string(v.get<std::uint64_t>()));
        return {};
      case Json::value_t::number_float:
        return writeDouble(out, v.get<double>());
      case Json::value_t::string:
        writeString(out, v.get_ref<const std::string&>());
        return {};
      case Json::value_t::array:
        put(out, '[');
        stack.push_back(Frame{&v, v.cbegin(), true});
        return {};
      case Json::value_t::object:
        put(out, '{');
        stack.push_back(Frame{&v, v.cbegin(), true});
        return {};
      default:
        return Error::wrap(jsonErrors::unsupportedValue, "json: unsupported type");
    }
  };
  if (Error e = open(root)) return e;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      put(out, top.container->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (!top.first) put(out, ',');
    top.first = false;
    // The iterator is advanced in the frame before the member is opened, because opening a
    // container may move the frames.
    auto it = top.next++;
    if (top.container->is_object()) {
      writeString(out, it.key());
      put(out, ':');
    }
    if (Error e = open(*it)) return e;  // may grow the stack: `top` is not used after this
  }
  return {};
}

const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Adds the value's text for numbers alone, as in "number 5000000000"; the content of a string is
// not repeated in the error. If the number cannot be written, the message goes without it.
Error typeError(const Json& v, std::string_view name, std::string_view target) {
  std::string what = jsonTypeName(v);
  if (v.is_number()) {
    auto text = writeJson(v);
    if (text) what += " " + *text;
  }
  return Error::wrap(jsonErrors::type, "json: cannot unmarshal " + what + " into field " +
                                           quote(name) + " of type " + std::string(target));
}

// The member for `name`, or null when absent or null (which leaves the target unchanged).
const Json* presentMember(const Json& object, std::string_view name) {
  const Json* m = findMember(object, name);
  return m && !m->is_null() ? m : nullptr;
}

// Stores the member in `out` only if T can hold it exactly; on an error `out` is unchanged. Floats
// are refused even when whole, so `1.0` is a type error.
template <class T>
Error readInteger(const Json& object, std::string_view name, T& out, std::string_view target) {
  const Json* m = presentMember(object, name);
  if (!m) return {};
  // Must come before the is_number_integer test, which is true for unsigned values as well;
  // reading a value above the int64 maximum as signed would garble it. For a uint32 target
  // 4294967295 passes and 4294967296 is refused.
  if (m->is_number_unsigned()) {
    auto v = m->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return typeError(*m, name, target);
    out = static_cast<T>(v);
    return {};
  }
  if (m->is_number_integer()) {
    auto v = m->get<std::int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return typeError(*m, name, target);
    } else {
      // The sign is tested first, since a negative value cast to unsigned would turn into a huge
      // one.
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        return typeError(*m, name, target);
    }
    out = static_cast<T>(v);
    return {};
  }
  return typeError(*m, name, target);
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  // nlohmann-json takes a NUL byte for the end of the input; JSON allows none anywhere.
  if (text.find('\0') != std::string_view::npos)
    return fail(syntaxError("invalid character '\\x00'"));
  // The arguments ask for no callback, exceptions on errors and no comments in the text. This form
  // of parse also refuses anything left after the value.
  return parseWith(text, false, [](std::string_view t) -> Result<Json> {
    return Json::parse(t.begin(), t.end(), nullptr, true, false);
  });
}

Result<Json> parseJsonPrefix(std::string_view text) {
  return parseWith(text, true, [](std::string_view t) -> Result<Json> {
    std::istringstream in{std::string(t)};
    Json value;
    in >> value;  // reads one value and leaves the rest
    return value;
  });
}

Result<Json> parseSecretJson(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return fail(syntaxError("invalid character '\\x00'"));
  if (Error e = refuseByteOrderMark(text)) return fail(e);
  if (Error e = checkDepth(text, false)) return fail(e);
  // Valid text is read in place, without a copy; the tree returned owns its strings and does not
  // refer to `text`.
  if (validUtf8(text)) return SecretReader(text).read();
  // Each invalid UTF-8 byte as U+FFFD, in a copy that is zeroed when dropped.
  SecretBuffer coerced;
  // The worst case is that each byte is invalid and becomes three, so this size spares the buffer
  // from growing.
  coerced.reserve(text.size() * 3);
  for (RuneAt r : runes(text)) {
    if (r.rune == runeError && r.size == 1)
      coerced.append(ByteView("\xEF\xBF\xBD"));
    else
      coerced.append(ByteView(text.substr(r.offset, r.size)));
  }
  return SecretReader(coerced.view()).read();
}

Result<std::string> writeJson(const Json& value) {
  std::string out;
  if (Error e = writeValue(out, value)) return fail(e);
  return out;
}

Result<SecretBuffer> writeSecretJson(const Json& value) {
  SecretBuffer out;
  if (Error e = writeValue(out, value)) return fail(e);
  return out;
}

// Scans to the end on purpose of the last match: among keys that match exactly or under equalFold
// the later one wins, so "name" in `{"name":1,"NAME":2}` gives 2. The pointer refers into `object`
// and holds while that is unchanged.
const Json* findMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = object.cbegin(); it != object.cend(); ++it)
    if (it.key() == name || equalFold(it.key(), name)) found = &*it;
  return found;
}

// Gives one pointer per field, in the order of `fields`: null if absent, and the last one if
// several keys match the same field. A member that is JSON null yields a pointer to it, unlike
// presentMember. The pointers refer into `object`.
Result<std::vector<const Json*>> matchMembers(const Json& object,
                                              std::span<const std::string_view> fields,
                                              bool refuseUnknown) {
  if (!object.is_object())
    return fail(Error::wrap(
        jsonErrors::type,
        "json: cannot unmarshal " + std::string(jsonTypeName(object)) + " into a record"));
  std::vector<const Json*> members(fields.size(), nullptr);
  for (auto it = object.cbegin(); it != object.cend(); ++it) {
    const std::string& key = it.key();
    // fields.size() stands for "no match yet" and also ends both loops at the first hit. Exact
    // names are tried across the whole list before folded ones, so with fields "ID" and "id" the
    // key "id" goes to the second.
    std::size_t field = fields.size();
    for (std::size_t i = 0; i < fields.size() && field == fields.size(); ++i)
      if (fields[i] == key) field = i;
    for (std::size_t i = 0; i < fields.size() && field == fields.size(); ++i)
      if (equalFold(fields[i], key)) field = i;
    if (field < fields.size()) {
      members[field] = &*it;
    } else if (refuseUnknown) {
      return fail(Error::wrap(jsonErrors::unknownField, "json: unknown field " + quote(key)));
    }
  }
  return members;
}

Result<std::vector<const Json*>> matchMembers(const Json& object,
                                              std::initializer_list<std::string_view> fields,
                                              bool refuseUnknown) {
  // The explicit span selects the other overload; passing the list on would call this one again.
  return matchMembers(object, std::span<const std::string_view>(fields.begin(), fields.size()),
                      refuseUnknown);
}

Error refuseUnknownKeys(const Json& object, std::span<const std::string_view> allowed) {
  auto matched = matchMembers(object, allowed, true);
  return matched ? Error() : matched.error();
}

Error refuseUnknownKeys(const Json& object, std::initializer_list<std::string_view> allowed) {
  return refuseUnknownKeys(object,
                           std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

Error readField(const Json& object, std::string_view name, std::string& out) {
  const Json* m = presentMember(object, name);
  if (!m) return {};
  if (!m->is_string()) return typeError(*m, name, "string");
  out = m->get<std::string>();
  return {};
}

Error readField(const Json& object, std::string_view name, bool& out) {
  const Json* m = presentMember(object, name);
  if (!m) return {};
  if (!m->is_boolean()) return typeError(*m, name, "bool");
  out = m->get<bool>();
  return {};
}

Error readField(const Json& object, std::string_view name, std::int64_t& out) {
  return readInteger(object, name, out, "int64");
}

Error readField(const Json& object, std::string_view name, std::uint64_t& out) {
  return readInteger(object, name, out, "uint64");
}

Error readField(const Json& object, std::string_view name, std::uint32_t& out) {
  return readInteger(object, name, out, "uint32");
}

// Takes integers too, which lose precision beyond 2^53. An infinite or NaN value, possible in a
// tree built by code, is refused before `out` is touched.
Error readField(const Json& object, std::string_view name, double& out) {
  const Json* m = presentMember(object, name);
  if (!m) return {};
  if (!m->is_number()) return typeError(*m, name, "float64");
  double v = m->get<double>();
  if (!std::isfinite(v)) return typeError(*m, name, "float64");
  out = v;
  return {};
}

}  // namespace base
