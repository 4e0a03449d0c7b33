// The YAML tree: nodes, their scalar forms under the core schema, maps with a key index.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/secret.h"
#include "base/yaml.h"
#include "base/yaml_internal.h"

namespace base {

namespace yaml_detail {

// ---- Scalar forms of the YAML 1.2 core schema ----

constexpr bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// [-+]? [0-9]+ is an integer; [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
// a float.
YamlKind resolveNumber(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = 0;
  while (i < n && isDigit(s[i])) ++i, ++whole;
  bool fraction = false;
  if (i < n && s[i] == '.') {
    ++i;
    std::size_t digits = 0;
    while (i < n && isDigit(s[i])) ++i, ++digits;
    if (whole == 0 && digits == 0) return YamlKind::string;
    fraction = true;
  } else if (whole == 0) {
    return YamlKind::string;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && isDigit(s[i])) ++i, ++digits;
    if (digits == 0) return YamlKind::string;
    fraction = true;
  }
  if (i != n) return YamlKind::string;
  return fraction ? YamlKind::floating : YamlKind::integer;
}

bool isInfinity(std::string_view s) noexcept {
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

bool allOf(std::string_view s, bool (*pick)(char)) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pick(c)) return false;
  }
  return true;
}

// The kind a plain scalar with this text has.
YamlKind resolvePlain(std::string_view s) noexcept {
  if (s.empty()) return YamlKind::null;
  switch (s[0]) {
    case '~':
      return s.size() == 1 ? YamlKind::null : YamlKind::string;
    case 'n':
    case 'N':
      return s == "null" || s == "Null" || s == "NULL" ? YamlKind::null : YamlKind::string;
    case 't':
    case 'T':
      return s == "true" || s == "True" || s == "TRUE" ? YamlKind::boolean : YamlKind::string;
    case 'f':
    case 'F':
      return s == "false" || s == "False" || s == "FALSE" ? YamlKind::boolean : YamlKind::string;
    case '.':
      if (isInfinity(s) || s == ".nan" || s == ".NaN" || s == ".NAN") return YamlKind::floating;
      return resolveNumber(s);
    case '+':
    case '-':
      if (isInfinity(s.substr(1))) return YamlKind::floating;
      return resolveNumber(s);
    case '0':
      if (s.size() > 2 && s[1] == 'o') {
        return allOf(s.substr(2), [](char c) { return c >= '0' && c <= '7'; }) ? YamlKind::integer
                                                                               : YamlKind::string;
      }
      if (s.size() > 2 && s[1] == 'x') {
        return allOf(s.substr(2),
                     [](char c) {
                       return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     })
                   ? YamlKind::integer
                   : YamlKind::string;
      }
      return resolveNumber(s);
    default:
      return isDigit(s[0]) ? resolveNumber(s) : YamlKind::string;
  }
}

// Whether text is a form of the kind: what an explicit tag demands of its scalar.
bool fitsKind(YamlKind kind, std::string_view text) noexcept {
  if (kind == YamlKind::string) return true;
  const YamlKind plain = resolvePlain(text);
  if (kind == YamlKind::floating) return plain == YamlKind::floating || plain == YamlKind::integer;
  return plain == kind;
}

}  // namespace yaml_detail

// ---- YamlNode ----

static_assert(sizeof(YamlNode) <= 40, "a node is its kind, its style and one 32-byte member");

YamlNode::YamlNode() noexcept : text_() {}

YamlNode::YamlNode(YamlKind kind, std::string text, YamlStyle style) noexcept
    : kind_(kind), style_(style), clean_(false), text_(std::move(text)) {}

const std::string& YamlNode::noText() noexcept {
  static const std::string none;
  return none;
}

namespace {

// The room of a string that keeps its characters inside itself; a string with more room holds
// them in a heap block, which a move takes along.
const std::size_t inlineRoom = std::string().capacity();

}  // namespace

// Scalars carry the subscription's credentials: their text is zeroed whenever a node lets go of
// it (a moved-from string may keep bytes in its inline buffer until then).
void YamlNode::destroy() noexcept {
  switch (kind_) {
    case YamlKind::sequence:
      items_.~vector();
      break;
    case YamlKind::map:
      delete map_.index;
      map_.~MapData();
      break;
    default:
      if (!clean_) wipeAndClear(text_);
      text_.~basic_string();
      break;
  }
}

void YamlNode::takeFrom(YamlNode& other) noexcept {
  kind_ = other.kind_;
  style_ = other.style_;
  clean_ = true;
  switch (kind_) {
    case YamlKind::sequence:
      new (&items_) std::vector<YamlNode>(std::move(other.items_));
      other.items_.~vector();
      new (&other.text_) std::string();
      other.clean_ = true;
      break;
    case YamlKind::map:
      new (&map_) MapData{std::move(other.map_.entries), other.map_.index};
      other.map_.~MapData();
      new (&other.text_) std::string();
      other.clean_ = true;
      break;
    default: {
      // Text kept inline leaves a copy of its bytes behind in the string it moved out of.
      const bool heap = other.text_.capacity() > inlineRoom;
      clean_ = other.clean_;
      new (&text_) std::string(std::move(other.text_));
      other.text_.clear();
      other.clean_ = other.clean_ || heap;
      break;
    }
  }
  other.kind_ = YamlKind::null;
  other.style_ = YamlStyle::any;
}

YamlNode::~YamlNode() {
  destroy();
}

YamlNode::YamlNode(const YamlNode& other)
    : kind_(other.kind_), style_(other.style_), clean_(other.clean_) {
  switch (kind_) {
    case YamlKind::sequence:
      new (&items_) std::vector<YamlNode>(other.items_);
      break;
    case YamlKind::map:
      new (&map_) MapData{other.map_.entries, nullptr};
      if (other.map_.index) {
        try {
          map_.index = new KeyTable(*other.map_.index);
        } catch (...) {
          map_.~MapData();
          throw;
        }
      }
      break;
    default:
      new (&text_) std::string(other.text_);
      break;
  }
}

YamlNode& YamlNode::operator=(const YamlNode& other) {
  if (this != &other) *this = YamlNode(other);
  return *this;
}

YamlNode::YamlNode(YamlNode&& other) noexcept {
  takeFrom(other);
}

YamlNode& YamlNode::operator=(YamlNode&& other) noexcept {
  if (this == &other) return *this;
  if (isScalar()) {
    destroy();
    takeFrom(other);
  } else {
    // The value may live inside this node's own children: take it out first.
    YamlNode held(std::move(other));
    destroy();
    takeFrom(held);
  }
  return *this;
}

YamlNode YamlNode::null() {
  return YamlNode(YamlKind::null, "null", YamlStyle::any);
}

YamlNode YamlNode::boolean(bool value) {
  return YamlNode(YamlKind::boolean, value ? "true" : "false", YamlStyle::any);
}

YamlNode YamlNode::integer(std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return YamlNode(YamlKind::integer, std::string(buf, r.ptr), YamlStyle::any);
}

YamlNode YamlNode::floating(double value) {
  std::string text;
  if (std::isnan(value)) {
    text = ".nan";
  } else if (std::isinf(value)) {
    text = value > 0 ? ".inf" : "-.inf";
  } else {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    text.assign(buf, r.ptr);
    // The shortest form of a whole number reads back as an integer.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  }
  return YamlNode(YamlKind::floating, std::move(text), YamlStyle::any);
}

YamlNode YamlNode::string(std::string text) {
  return YamlNode(YamlKind::string, std::move(text), YamlStyle::any);
}

YamlNode YamlNode::sequence() {
  return YamlAccess::sequence({});
}

YamlNode YamlNode::map() {
  return YamlAccess::map({}, {});
}

Result<YamlNode> YamlNode::scalar(YamlKind kind, std::string text, YamlStyle style) {
  if (kind == YamlKind::sequence || kind == YamlKind::map || !yaml_detail::fitsKind(kind, text)) {
    return fail(errors::yamlBadScalar);
  }
  return YamlNode(kind, std::move(text), style);
}

std::optional<bool> YamlNode::asBool() const noexcept {
  if (kind_ != YamlKind::boolean) return std::nullopt;
  return text_[0] == 't' || text_[0] == 'T';
}

std::optional<std::int64_t> YamlNode::asInt() const noexcept {
  if (kind_ != YamlKind::integer) return std::nullopt;
  std::string_view s = text_;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (s[0] == '+') {
    s.remove_prefix(1);
  }
  std::int64_t value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> YamlNode::asFloat() const noexcept {
  if (kind_ == YamlKind::integer) {
    if (auto v = asInt()) return static_cast<double>(*v);
    // A decimal integer beyond 64 bits still has a nearest double; others do not matter.
    if (text_[1] == 'o' || text_[1] == 'x') return std::nullopt;
  } else if (kind_ != YamlKind::floating) {
    return std::nullopt;
  }
  std::string_view s = text_;
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (yaml_detail::isInfinity(s)) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  double value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: which one the exponent's sign tells.
    const std::size_t e = s.find_first_of("eE");
    value = e != std::string_view::npos && s[e + 1] == '-' ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::size_t YamlNode::size() const noexcept {
  if (kind_ == YamlKind::sequence) return items_.size();
  if (kind_ == YamlKind::map) return map_.entries.size();
  return 0;
}

std::span<const YamlNode> YamlNode::items() const noexcept {
  if (kind_ != YamlKind::sequence) return {};
  return items_;
}

std::span<YamlNode> YamlNode::items() noexcept {
  if (kind_ != YamlKind::sequence) return {};
  return items_;
}

std::vector<YamlNode>& YamlNode::mutableItems() {
  if (kind_ != YamlKind::sequence) *this = YamlAccess::sequence({});
  return items_;
}

YamlNode::MapData& YamlNode::mutableMap() {
  if (kind_ != YamlKind::map) *this = YamlAccess::map({}, {});
  return map_;
}

void YamlNode::reindex() {
  auto textOf = [this](std::size_t i) { return std::string_view(map_.entries[i].key().text_); };
  if (map_.entries.size() > yaml_detail::indexFrom) {
    if (!map_.index) map_.index = new KeyTable();
    map_.index->rebuild(map_.entries.size(), textOf);
  } else {
    delete map_.index;
    map_.index = nullptr;
  }
}

YamlNode& YamlNode::push(YamlNode item) {
  auto& items = mutableItems();
  items.push_back(std::move(item));
  return items.back();
}

YamlNode& YamlNode::insert(std::size_t position, YamlNode item) {
  auto& items = mutableItems();
  position = std::min(position, items.size());
  return *items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
}

void YamlNode::insert(std::size_t position, std::vector<YamlNode> items) {
  auto& own = mutableItems();
  position = std::min(position, own.size());
  own.insert(own.begin() + static_cast<std::ptrdiff_t>(position),
             std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

std::span<const YamlEntry> YamlNode::entries() const noexcept {
  if (kind_ != YamlKind::map) return {};
  return map_.entries;
}

std::span<YamlEntry> YamlNode::entries() noexcept {
  if (kind_ != YamlKind::map) return {};
  return map_.entries;
}

std::size_t YamlNode::findIndex(std::string_view key) const noexcept {
  if (kind_ != YamlKind::map) return npos;
  const auto& entries = map_.entries;
  if (map_.index) {
    return map_.index->find(
        key, [&entries](std::size_t i) { return std::string_view(entries[i].key().text_); });
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key().text_ == key) return i;
  }
  return npos;
}

const YamlNode* YamlNode::find(std::string_view key) const noexcept {
  const std::size_t i = findIndex(key);
  return i == npos ? nullptr : &map_.entries[i].value();
}

YamlNode* YamlNode::find(std::string_view key) noexcept {
  const std::size_t i = findIndex(key);
  return i == npos ? nullptr : &map_.entries[i].value();
}

YamlNode& YamlNode::set(std::string_view key, YamlNode value) {
  MapData& data = mutableMap();
  if (const std::size_t i = findIndex(key); i != npos) {
    data.entries[i].value() = std::move(value);
    return data.entries[i].value();
  }
  data.entries.emplace_back(YamlNode::string(std::string(key)), std::move(value));
  const std::size_t count = data.entries.size();
  if (count > yaml_detail::indexFrom) {
    if (!data.index) {
      reindex();
    } else {
      data.index->added(
          count, [&data](std::size_t i) { return std::string_view(data.entries[i].key().text_); });
    }
  }
  return data.entries.back().value();
}

bool YamlNode::erase(std::string_view key) {
  const std::size_t i = findIndex(key);
  if (i == npos) return false;
  map_.entries.erase(map_.entries.begin() + static_cast<std::ptrdiff_t>(i));
  reindex();
  return true;
}

std::size_t YamlNode::eraseIf(const std::function<bool(const YamlEntry&)>& pick) {
  if (kind_ != YamlKind::map) return 0;
  const std::size_t removed = std::erase_if(map_.entries, pick);
  if (removed != 0) reindex();
  return removed;
}

bool operator==(const YamlNode& a, const YamlNode& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  if (a.isScalar()) return a.text_ == b.text_;
  if (a.size() != b.size()) return false;
  if (a.isSequence()) {
    const auto x = a.items();
    const auto y = b.items();
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!(x[i] == y[i])) return false;
    }
    return true;
  }
  const auto other = b.entries();
  for (const YamlEntry& entry : a.entries()) {
    const std::size_t j = b.findIndex(entry.key().text());
    if (j == npos || !(entry.key() == other[j].key()) || !(entry.value() == other[j].value())) {
      return false;
    }
  }
  return true;
}

}  // namespace base
