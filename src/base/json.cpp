#include "base/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <utility>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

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
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxJsonDepth) return syntaxError("exceeded max depth");
    } else if (c == ']' || c == '}') {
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
    if (r.rune == runeError && r.size == 1)
      out += "\xEF\xBF\xBD";
    else
      out += text.substr(r.offset, r.size);
  }
  return out;
}

Error refuseByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return syntaxError("invalid character 'ï' looking for beginning of value");
  return {};
}

template <class Parse>
Result<Json> parseWith(std::string_view text, bool firstValueOnly, Parse parse) {
  if (Error e = refuseByteOrderMark(text)) return fail(e);
  if (Error e = checkDepth(text, firstValueOnly)) return fail(e);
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

// Builds the tree for parseSecretJson from RapidJSON's events, so that no block the parse gives
// up holds the text: strings are decoded in place inside the caller's wiped copy of the input,
// each value string is allocated once at its final size, and an object's members are gathered
// in a vector that moves them as it grows and then put into the object at their final count
// (nlohmann's ordered map copies its members when it grows, because its keys are const).
class SecretTreeBuilder {
 public:
  bool Null() { return value(Json(nullptr)); }
  bool Bool(bool b) { return value(Json(b)); }
  bool Int(int) { return false; }  // numbers come as text (kParseNumbersAsStringsFlag)
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    // Read as the other parser reads numbers, so that both trees agree; a number is no secret.
    try {
      Json number = Json::parse(std::string_view(text, length));
      return number.is_number() && value(std::move(number));
    } catch (const std::exception&) {
      return false;
    }
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view s(text, length);
    // A lone low surrogate escape (\udc00) decodes to bytes that are no UTF-8: refused, as the
    // other parser refuses it.
    if (!validUtf8(s)) return false;
    return value(Json(std::string(s)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view s(text, length);
    if (!validUtf8(s)) return false;
    open_.back().members.emplace_back(std::string(s), Json());
    return true;
  }
  bool StartObject() {
    open_.push_back(Frame{true, Json(), {}});
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    Frame frame = std::move(open_.back());
    open_.pop_back();
    Json object = Json::object();
    auto& map = object.get_ref<Json::object_t&>();
    map.reserve(frame.members.size());
    for (auto& [key, member] : frame.members) {
      // A repeated key keeps its first place and takes the later value, as the other parser does.
      auto it = map.find(key);
      if (it != map.end())
        it->second = std::move(member);
      else
        map.emplace_back(std::move(key), std::move(member));
    }
    return value(std::move(object));
  }
  bool StartArray() {
    open_.push_back(Frame{false, Json::array(), {}});
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    Json array = std::move(open_.back().array);
    open_.pop_back();
    return value(std::move(array));
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    bool object;
    Json array;
    std::vector<std::pair<std::string, Json>> members;
  };

  bool value(Json v) {
    if (open_.empty())
      root_ = std::move(v);
    else if (open_.back().object)
      open_.back().members.back().second = std::move(v);
    else
      open_.back().array.push_back(std::move(v));
    return true;
  }

  std::vector<Frame> open_;
  Json root_;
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
  if (!std::isfinite(f))
    return Error::wrap(jsonErrors::unsupportedValue,
                       "json: unsupported value: " + std::string(std::isnan(f) ? "NaN" : "Inf"));
  double a = std::fabs(f);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc())
    return Error::wrap(jsonErrors::unsupportedValue, "json: unsupported value");
  std::string text(buffer, end);
  std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0')
    text.erase(n - 2, 1);
  put(out, text);
  return {};
}

// Iterative, so that deeply nested values cannot exhaust the stack.
template <class Out>
Error writeValue(Out& out, const Json& root) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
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

template <class T>
Error readInteger(const Json& object, std::string_view name, T& out, std::string_view target) {
  const Json* m = presentMember(object, name);
  if (!m) return {};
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
  // The reader decodes strings in place: into this copy, which is zeroed when dropped.
  SecretBuffer work;
  work.reserve(text.size() + 16);
  for (RuneAt r : runes(text)) {
    if (r.rune == runeError && r.size == 1)
      work.append(ByteView("\xEF\xBF\xBD"));
    else
      work.append(ByteView(text.substr(r.offset, r.size)));
  }
  // The terminator the reader stops at, then zeros up to a multiple of 16 bytes: the reader
  // scans strings 16 aligned bytes at a time (SSE2), and the block starts 16-byte aligned.
  work.resize((work.size() + 1 + 15) / 16 * 16);
  rapidjson::InsituStringStream in(reinterpret_cast<char*>(work.data()));
  rapidjson::Reader reader;
  SecretTreeBuilder builder;
  constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                             rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult parsed = reader.Parse<flags>(in, builder);
  if (parsed.IsError())
    return fail(syntaxError(std::string(rapidjson::GetParseError_En(parsed.Code())) +
                            " at offset " + std::to_string(parsed.Offset())));
  return builder.take();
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

const Json* findMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = object.cbegin(); it != object.cend(); ++it)
    if (it.key() == name || equalFold(it.key(), name)) found = &*it;
  return found;
}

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
