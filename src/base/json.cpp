#include "base/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>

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

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (RuneAt r : runes(s)) {
    char32_t c = r.rune;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (c == runeError && r.size == 1) {
      out += "\\ufffd";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += lowerHex[(c >> shift) & 0x0F];
    } else {
      out += s.substr(r.offset, r.size);
    }
  }
  out += '"';
}

// A float64 as Go writes it: the shortest text that reads back, in plain notation from 1e-6 up
// to below 1e21 and in exponent notation outside, with a one-digit negative exponent unpadded.
Error writeDouble(std::string& out, double f) {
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
  out += text;
  return {};
}

// Iterative, so that deeply nested values cannot exhaust the stack.
Error writeValue(std::string& out, const Json& root) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& v) -> Error {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return {};
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return {};
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return {};
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return {};
      case Json::value_t::number_float:
        return writeDouble(out, v.get<double>());
      case Json::value_t::string:
        writeString(out, v.get_ref<const std::string&>());
        return {};
      case Json::value_t::array:
        out += '[';
        stack.push_back(Frame{&v, v.cbegin(), true});
        return {};
      case Json::value_t::object:
        out += '{';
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
      out += top.container->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    auto it = top.next++;
    if (top.container->is_object()) {
      writeString(out, it.key());
      out += ':';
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

Result<std::string> writeJson(const Json& value) {
  std::string out;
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
