// The YAML tree, its reader over libyaml's event parser and a block writer of its own (faster
// than libyaml's emitter and in full control of quoting).
#include "base/yaml.h"

#include "base/secret.h"

#include <yaml.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

namespace yaml_detail {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Maps with more entries than this get a hash index; smaller ones are searched in order.
constexpr std::size_t indexFrom = 16;

// Open addressing over the positions 0..count-1 of some sequence of keys; the keys themselves
// stay where they are and are read back through `textOf(position)`.
class KeyTable {
 public:
  bool empty() const noexcept { return slots_.empty(); }
  void clear() noexcept { slots_.clear(); }

  template <class TextOf>
  std::size_t find(std::string_view key, const TextOf& textOf) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t h = hash(key) & mask;; h = (h + 1) & mask) {
      const std::uint32_t slot = slots_[h];
      if (slot == 0) return npos;
      if (textOf(slot - 1) == key) return slot - 1;
    }
  }

  // Position count-1 has just been added.
  template <class TextOf>
  void added(std::size_t count, const TextOf& textOf) {
    if (count * 2 > slots_.size()) {
      rebuild(count, textOf);
    } else {
      place(count - 1, textOf(count - 1));
    }
  }

  template <class TextOf>
  void rebuild(std::size_t count, const TextOf& textOf) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(count * 4, 64)), 0);
    for (std::size_t i = 0; i < count; ++i) place(i, textOf(i));
  }

 private:
  static std::size_t hash(std::string_view key) noexcept {
    return std::hash<std::string_view>{}(key);
  }
  void place(std::size_t position, std::string_view key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t h = hash(key) & mask;
    while (slots_[h] != 0) h = (h + 1) & mask;
    slots_[h] = static_cast<std::uint32_t>(position + 1);
  }

  std::vector<std::uint32_t> slots_;
};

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

Error at(const Error& sentinel, const yaml_mark_t& mark) {
  std::string_view what = sentinel.text();
  if (what.starts_with("yaml: ")) what.remove_prefix(6);
  char where[64];
  std::snprintf(where, sizeof where, "yaml: line %zu, column %zu: ", mark.line + 1,
                mark.column + 1);
  return Error::wrap(sentinel, std::string(where).append(what));
}

}  // namespace yaml_detail

using yaml_detail::KeyTable;
using yaml_detail::npos;

struct YamlNode::Body {
  std::vector<YamlNode> items;
  std::vector<YamlEntry> entries;
  KeyTable index;  // over entries, once there are more than indexFrom

  auto textOf() const {
    return [this](std::size_t i) { return std::string_view(entries[i].key().text()); };
  }
  void reindex() {
    if (entries.size() > yaml_detail::indexFrom) {
      index.rebuild(entries.size(), textOf());
    } else {
      index.clear();
    }
  }
};

// What the reader and the writer need beyond the public interface.
struct YamlAccess {
  static YamlNode scalar(YamlKind kind, std::string text, YamlStyle style) noexcept {
    return YamlNode(kind, std::move(text), style);
  }
  static YamlNode sequence(std::vector<YamlNode>&& items) {
    YamlNode node(YamlKind::sequence, {}, YamlStyle::any);
    node.body_ = std::make_unique<YamlNode::Body>();
    node.body_->items = std::move(items);
    return node;
  }
  // `index` is a table over the entries when the caller has one.
  static YamlNode map(std::vector<YamlEntry>&& entries, KeyTable&& index) {
    YamlNode node(YamlKind::map, {}, YamlStyle::any);
    node.body_ = std::make_unique<YamlNode::Body>();
    YamlNode::Body& body = *node.body_;
    body.entries = std::move(entries);
    if (body.entries.size() > yaml_detail::indexFrom && !index.empty()) {
      body.index = std::move(index);
    } else {
      body.reindex();
    }
    return node;
  }
  static std::span<YamlNode> items(YamlNode& node) noexcept { return node.items(); }
  static YamlNode& key(YamlEntry& entry) noexcept { return entry.key_; }
  static std::size_t findIndex(const YamlNode& node, std::string_view key) noexcept {
    return node.findIndex(key);
  }
};

// ---- YamlNode ----

YamlNode::YamlNode() noexcept = default;
// Scalars carry the subscription's credentials: their text is zeroed whenever a node lets go of
// it (a moved-from string may keep bytes in its inline buffer until then).
YamlNode::~YamlNode() { wipeAndClear(text_); }

YamlNode::YamlNode(YamlKind kind, std::string text, YamlStyle style) noexcept
    : kind_(kind), style_(style), text_(std::move(text)) {}

YamlNode::YamlNode(const YamlNode& other)
    : kind_(other.kind_),
      style_(other.style_),
      text_(other.text_),
      body_(other.body_ ? std::make_unique<Body>(*other.body_) : nullptr) {}

YamlNode& YamlNode::operator=(const YamlNode& other) {
  if (this != &other) *this = YamlNode(other);
  return *this;
}

YamlNode::YamlNode(YamlNode&& other) noexcept
    : kind_(other.kind_),
      style_(other.style_),
      text_(std::move(other.text_)),
      body_(std::move(other.body_)) {
  other.kind_ = YamlKind::null;
  other.style_ = YamlStyle::any;
  other.text_.clear();
}

YamlNode& YamlNode::operator=(YamlNode&& other) noexcept {
  if (this != &other) {
    kind_ = other.kind_;
    style_ = other.style_;
    wipeAndClear(text_);
    text_ = std::move(other.text_);
    body_ = std::move(other.body_);
    other.kind_ = YamlKind::null;
    other.style_ = YamlStyle::any;
    other.text_.clear();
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
  if (!body_) return 0;
  return kind_ == YamlKind::sequence ? body_->items.size() : body_->entries.size();
}

std::span<const YamlNode> YamlNode::items() const noexcept {
  if (kind_ != YamlKind::sequence || !body_) return {};
  return body_->items;
}

std::span<YamlNode> YamlNode::items() noexcept {
  if (kind_ != YamlKind::sequence || !body_) return {};
  return body_->items;
}

YamlNode::Body& YamlNode::mutableBody(YamlKind kind) {
  if (kind_ != kind || !body_) {
    *this = kind == YamlKind::sequence ? YamlAccess::sequence({}) : YamlAccess::map({}, {});
  }
  return *body_;
}

YamlNode& YamlNode::push(YamlNode item) {
  auto& items = mutableBody(YamlKind::sequence).items;
  items.push_back(std::move(item));
  return items.back();
}

YamlNode& YamlNode::insert(std::size_t position, YamlNode item) {
  auto& items = mutableBody(YamlKind::sequence).items;
  position = std::min(position, items.size());
  return *items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
}

std::span<const YamlEntry> YamlNode::entries() const noexcept {
  if (kind_ != YamlKind::map || !body_) return {};
  return body_->entries;
}

std::span<YamlEntry> YamlNode::entries() noexcept {
  if (kind_ != YamlKind::map || !body_) return {};
  return body_->entries;
}

std::size_t YamlNode::findIndex(std::string_view key) const noexcept {
  if (kind_ != YamlKind::map || !body_) return npos;
  const Body& body = *body_;
  if (!body.index.empty()) return body.index.find(key, body.textOf());
  for (std::size_t i = 0; i < body.entries.size(); ++i) {
    if (body.entries[i].key().text() == key) return i;
  }
  return npos;
}

const YamlNode* YamlNode::find(std::string_view key) const noexcept {
  const std::size_t i = findIndex(key);
  return i == npos ? nullptr : &body_->entries[i].value();
}

YamlNode* YamlNode::find(std::string_view key) noexcept {
  const std::size_t i = findIndex(key);
  return i == npos ? nullptr : &body_->entries[i].value();
}

YamlNode& YamlNode::set(std::string_view key, YamlNode value) {
  Body& body = mutableBody(YamlKind::map);
  if (const std::size_t i = findIndex(key); i != npos) {
    body.entries[i].value() = std::move(value);
    return body.entries[i].value();
  }
  body.entries.emplace_back(YamlNode::string(std::string(key)), std::move(value));
  const std::size_t count = body.entries.size();
  if (count > yaml_detail::indexFrom) {
    if (body.index.empty()) {
      body.index.rebuild(count, body.textOf());
    } else {
      body.index.added(count, body.textOf());
    }
  }
  return body.entries.back().value();
}

bool YamlNode::erase(std::string_view key) {
  const std::size_t i = findIndex(key);
  if (i == npos) return false;
  body_->entries.erase(body_->entries.begin() + static_cast<std::ptrdiff_t>(i));
  body_->reindex();
  return true;
}

std::size_t YamlNode::eraseIf(const std::function<bool(const YamlEntry&)>& pick) {
  if (kind_ != YamlKind::map || !body_) return 0;
  const std::size_t removed = std::erase_if(body_->entries, pick);
  if (removed != 0) body_->reindex();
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

// ---- Reading ----

namespace {

using yaml_detail::at;

constexpr std::string_view mergeTag = "tag:yaml.org,2002:merge";
constexpr std::string_view binaryTag = "tag:yaml.org,2002:binary";

std::string_view view(const yaml_char_t* p) {
  return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view();
}

// The kind a scalar event stands for. Explicit core tags are honoured; other tags are read as
// strings, as the proxy core's reader does with tags it does not know.
Result<YamlKind> scalarKind(std::string_view tag, std::string_view text, bool plain) {
  if (tag.empty()) return plain ? yaml_detail::resolvePlain(text) : YamlKind::string;
  YamlKind kind = YamlKind::string;
  if (tag == YAML_INT_TAG) {
    kind = YamlKind::integer;
  } else if (tag == YAML_FLOAT_TAG) {
    kind = YamlKind::floating;
  } else if (tag == YAML_BOOL_TAG) {
    kind = YamlKind::boolean;
  } else if (tag == YAML_NULL_TAG) {
    kind = YamlKind::null;
  } else if (tag == YAML_SEQ_TAG || tag == YAML_MAP_TAG || tag == binaryTag) {
    // A collection tag on a scalar, or bytes we would have to decode.
    return fail(errors::yamlBadScalar);
  }
  if (!yaml_detail::fitsKind(kind, text)) return fail(errors::yamlBadScalar);
  return kind;
}

YamlStyle styleOf(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_PLAIN_SCALAR_STYLE:
      return YamlStyle::plain;
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return YamlStyle::singleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return YamlStyle::doubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return YamlStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return YamlStyle::folded;
    default:
      return YamlStyle::any;
  }
}

struct NodeStats {
  std::uint64_t count = 0;
  int height = 0;  // 0 for a scalar
};

NodeStats statsOf(const YamlNode& node) {
  NodeStats stats{1, 0};
  auto addChild = [&](const YamlNode& child) {
    const NodeStats s = statsOf(child);
    stats.count += s.count;
    stats.height = std::max(stats.height, s.height + 1);
  };
  if (node.isSequence()) {
    for (const YamlNode& item : node.items()) addChild(item);
    if (node.empty()) stats.height = 1;
  } else if (node.isMap()) {
    for (const YamlEntry& entry : node.entries()) {
      stats.count += 1;  // the key
      addChild(entry.value());
    }
    stats.height = std::max(stats.height, 1);
  }
  return stats;
}

// Builds the tree from libyaml's events on an explicit stack, so that deep input costs no
// recursion. Children of the open collections wait on one shared stack (a map's as key, value
// pairs) and move into their collection when it ends.
class Builder {
 public:
  Error scalar(const yaml_event_t& event) {
    ++own_;
    const auto& s = event.data.scalar;
    std::string text(reinterpret_cast<const char*>(s.value), s.length);
    const std::string_view tag = view(s.tag);
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    bool merge = false;
    YamlKind kind = YamlKind::string;
    if (tag == mergeTag) {
      if (text != "<<" || !atKey()) return at(errors::yamlBadScalar, event.start_mark);
      merge = true;
    } else if (auto k = scalarKind(tag, text, plain)) {
      kind = *k;
      merge = plain && tag.empty() && text == "<<" && atKey();
    } else {
      return at(k.error(), event.start_mark);
    }
    YamlNode node = YamlAccess::scalar(kind, std::move(text), styleOf(s.style));
    if (s.anchor) {
      if (Error e = anchor(view(s.anchor), node, event.start_mark)) return e;
    }
    return add(std::move(node), event.start_mark, merge);
  }

  Error alias(const yaml_event_t& event) {
    ++own_;
    const auto found = anchors_.find(std::string(view(event.data.alias.anchor)));
    if (found == anchors_.end()) return at(errors::yamlUnknownAnchor, event.start_mark);
    const Anchor& a = found->second;
    if (depth_ + a.height > static_cast<std::size_t>(yamlMaxDepth)) {
      return at(errors::yamlTooDeep, event.start_mark);
    }
    if (Error e = spend(a.count, event.start_mark)) return e;
    return add(YamlNode(a.node), event.start_mark, false);
  }

  Error start(const yaml_event_t& event, bool isMap) {
    ++own_;
    if (depth_ + 1 > static_cast<std::size_t>(yamlMaxDepth)) {
      return at(errors::yamlTooDeep, event.start_mark);
    }
    const std::string_view tag =
        view(isMap ? event.data.mapping_start.tag : event.data.sequence_start.tag);
    if (tag == (isMap ? YAML_SEQ_TAG : YAML_MAP_TAG) || tag == YAML_STR_TAG ||
        tag == YAML_INT_TAG || tag == YAML_FLOAT_TAG || tag == YAML_BOOL_TAG ||
        tag == YAML_NULL_TAG || tag == binaryTag || tag == mergeTag) {
      return at(errors::yamlBadScalar, event.start_mark);
    }
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.isMap = isMap;
    f.start = stack_.size();
    f.anchor = view(isMap ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
    f.mergePair = npos;
    f.keys.clear();
    f.mark = event.start_mark;
    return {};
  }

  Error end() {
    Frame& f = frames_[depth_ - 1];
    const std::size_t count = stack_.size() - f.start;
    YamlNode node;
    if (!f.isMap) {
      std::vector<YamlNode> items;
      items.reserve(count);
      for (std::size_t i = f.start; i < stack_.size(); ++i) items.push_back(std::move(stack_[i]));
      node = YamlAccess::sequence(std::move(items));
    } else if (f.mergePair == npos) {
      std::vector<YamlEntry> entries;
      entries.reserve(count / 2);
      for (std::size_t i = f.start; i + 1 < stack_.size(); i += 2) {
        entries.emplace_back(std::move(stack_[i]), std::move(stack_[i + 1]));
      }
      node = YamlAccess::map(std::move(entries), std::move(f.keys));
    } else {
      auto merged = mergeEntries(f);
      if (!merged) return merged.error();
      node = YamlAccess::map(std::move(*merged), {});
    }
    stack_.resize(f.start);
    f.keys.clear();
    const std::string anchorName = std::move(f.anchor);
    const yaml_mark_t mark = f.mark;
    --depth_;
    if (!anchorName.empty()) {
      if (Error e = anchor(anchorName, node, mark)) return e;
    }
    return add(std::move(node), mark, false);
  }

  YamlNode take() { return std::move(root_); }

 private:
  struct Frame {
    bool isMap = false;
    std::size_t start = 0;
    std::string anchor;
    std::size_t mergePair = npos;  // the pair whose key is the merge key
    KeyTable keys;                 // over the pairs, once there are more than indexFrom
    yaml_mark_t mark{};
  };

  struct Anchor {
    YamlNode node;
    std::uint64_t count = 0;
    std::size_t height = 0;
  };

  bool atKey() const {
    if (depth_ == 0) return false;
    const Frame& f = frames_[depth_ - 1];
    return f.isMap && (stack_.size() - f.start) % 2 == 0;
  }

  auto pairText(const Frame& f) const {
    return [this, &f](std::size_t i) { return std::string_view(stack_[f.start + 2 * i].text()); };
  }

  std::size_t findPair(const Frame& f, std::string_view key) const {
    if (!f.keys.empty()) return f.keys.find(key, pairText(f));
    for (std::size_t i = f.start; i < stack_.size(); i += 2) {
      if (stack_[i].text() == key) return (i - f.start) / 2;
    }
    return npos;
  }

  // Aliases and anchors copy nodes; both are paid from one budget that grows with the input.
  Error spend(std::uint64_t nodes, const yaml_mark_t& mark) {
    copied_ += nodes;
    if (copied_ > yamlAliasFactor * own_ + yamlAliasAllowance) {
      return at(errors::yamlTooManyAliases, mark);
    }
    return {};
  }

  Error anchor(std::string_view name, const YamlNode& node, const yaml_mark_t& mark) {
    const NodeStats stats = statsOf(node);
    if (Error e = spend(stats.count, mark)) return e;
    anchors_.insert_or_assign(std::string(name),
                              Anchor{node, stats.count, static_cast<std::size_t>(stats.height)});
    return {};
  }

  Error add(YamlNode node, const yaml_mark_t& mark, bool mergeKey) {
    if (depth_ == 0) {
      root_ = std::move(node);
      return {};
    }
    Frame& f = frames_[depth_ - 1];
    const std::size_t children = stack_.size() - f.start;
    if (f.isMap && children % 2 == 0) {
      if (!node.isScalar()) return at(errors::yamlComplexKey, mark);
      if (findPair(f, node.text()) != npos) return at(errors::yamlDuplicateKey, mark);
      const std::size_t pairs = children / 2 + 1;
      if (mergeKey) f.mergePair = pairs - 1;
      stack_.push_back(std::move(node));
      if (pairs > yaml_detail::indexFrom) {
        if (f.keys.empty()) {
          f.keys.rebuild(pairs, pairText(f));
        } else {
          f.keys.added(pairs, pairText(f));
        }
      }
      return {};
    }
    stack_.push_back(std::move(node));
    return {};
  }

  // The frame's pairs with the merge key replaced by the entries it brings in: keys written in
  // the map win, and among merged maps the earlier one wins.
  Result<std::vector<YamlEntry>> mergeEntries(Frame& f) {
    const std::size_t pairs = (stack_.size() - f.start) / 2;
    const std::size_t m = f.mergePair;
    YamlNode value = std::move(stack_[f.start + 2 * m + 1]);
    std::vector<YamlNode*> sources;
    if (value.isMap()) {
      sources.push_back(&value);
    } else if (value.isSequence()) {
      for (YamlNode& item : YamlAccess::items(value)) {
        if (!item.isMap()) return fail(at(errors::yamlBadMerge, f.mark));
        sources.push_back(&item);
      }
    } else {
      return fail(at(errors::yamlBadMerge, f.mark));
    }

    std::vector<YamlEntry> merged;
    KeyTable mergedKeys;
    auto mergedText = [&merged](std::size_t i) { return std::string_view(merged[i].key().text()); };
    auto findMerged = [&](std::string_view key) {
      if (!mergedKeys.empty()) return mergedKeys.find(key, mergedText);
      for (std::size_t i = 0; i < merged.size(); ++i) {
        if (merged[i].key().text() == key) return i;
      }
      return npos;
    };
    for (YamlNode* source : sources) {
      for (YamlEntry& entry : source->entries()) {
        const std::string_view key = entry.key().text();
        const std::size_t own = findPair(f, key);
        if ((own != npos && own != m) || findMerged(key) != npos) continue;
        merged.emplace_back(std::move(YamlAccess::key(entry)), std::move(entry.value()));
        if (merged.size() > yaml_detail::indexFrom) {
          if (mergedKeys.empty()) {
            mergedKeys.rebuild(merged.size(), mergedText);
          } else {
            mergedKeys.added(merged.size(), mergedText);
          }
        }
      }
    }

    std::vector<YamlEntry> entries;
    entries.reserve(pairs - 1 + merged.size());
    for (std::size_t p = 0; p < pairs; ++p) {
      if (p == m) {
        for (YamlEntry& e : merged) entries.push_back(std::move(e));
        continue;
      }
      const std::size_t i = f.start + 2 * p;
      entries.emplace_back(std::move(stack_[i]), std::move(stack_[i + 1]));
    }
    return entries;
  }

  std::vector<YamlNode> stack_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::unordered_map<std::string, Anchor> anchors_;
  std::uint64_t own_ = 0;
  std::uint64_t copied_ = 0;
  YamlNode root_;
};

// Owns libyaml's parser and releases it on every path.
class EventSource {
 public:
  explicit EventSource(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~EventSource() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  bool next(yaml_event_t& event) { return ready_ && yaml_parser_parse(&parser_, &event) != 0; }

  Error error() const {
    if (!ready_ || parser_.error == YAML_MEMORY_ERROR) {
      return Error::wrap(errors::yamlSyntax, "yaml: out of memory");
    }
    char text[256];
    const char* problem = parser_.problem ? parser_.problem : "unknown problem";
    if (parser_.error == YAML_READER_ERROR) {
      std::snprintf(text, sizeof text, "yaml: invalid input at byte %zu: %s",
                    parser_.problem_offset, problem);
    } else if (parser_.context) {
      std::snprintf(text, sizeof text, "yaml: line %zu, column %zu: %s %s",
                    parser_.problem_mark.line + 1, parser_.problem_mark.column + 1, problem,
                    parser_.context);
    } else {
      std::snprintf(text, sizeof text, "yaml: line %zu, column %zu: %s",
                    parser_.problem_mark.line + 1, parser_.problem_mark.column + 1, problem);
    }
    return Error::wrap(errors::yamlSyntax, text);
  }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

struct Event {
  yaml_event_t event{};
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&event); }
};

}  // namespace

Result<YamlNode> parseYaml(std::string_view text) {
  EventSource source(text);
  Builder builder;
  int documents = 0;
  for (;;) {
    Event e;
    if (!source.next(e.event)) return fail(source.error());
    const yaml_event_t& event = e.event;
    Error err;
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return fail(at(errors::yamlNotOneDocument, event.start_mark));
        break;
      case YAML_STREAM_END_EVENT:
        if (documents != 1) return fail(errors::yamlNotOneDocument);
        return builder.take();
      case YAML_SCALAR_EVENT:
        err = builder.scalar(event);
        break;
      case YAML_ALIAS_EVENT:
        err = builder.alias(event);
        break;
      case YAML_SEQUENCE_START_EVENT:
        err = builder.start(event, false);
        break;
      case YAML_MAPPING_START_EVENT:
        err = builder.start(event, true);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        err = builder.end();
        break;
      default:
        break;
    }
    if (err) return fail(err);
  }
}

Result<YamlNode> parseYamlMap(std::string_view text) {
  auto node = parseYaml(text);
  if (node && !node->isMap()) return fail(errors::yamlNotMap);
  return node;
}

// ---- Writing ----

namespace {

// Zeroes bytes the compiler must not treat as dead before a free.
void zeroBytes(char* p, std::size_t n) noexcept {
  if (n == 0) return;
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

// The output text; a block it outgrows is zeroed before it is freed.
class Output {
 public:
  Output() { s_.reserve(64 * 1024); }
  ~Output() { zeroBytes(s_.data(), s_.size()); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void append(std::string_view text) {
    room(text.size());
    s_.append(text);
  }
  void push(char c) {
    room(1);
    s_.push_back(c);
  }
  void spaces(std::size_t n) {
    static constexpr std::string_view blanks = "                                ";
    room(n);
    while (n > 0) {
      const std::size_t k = std::min(n, blanks.size());
      s_.append(blanks.substr(0, k));
      n -= k;
    }
  }
  std::string take() { return std::move(s_); }

 private:
  void room(std::size_t n) {
    if (s_.capacity() - s_.size() >= n) return;
    std::string bigger;
    bigger.reserve(std::max(s_.capacity() * 2, s_.size() + n));
    bigger.append(s_);
    zeroBytes(s_.data(), s_.size());
    s_.swap(bigger);
  }

  std::string s_;
};

// What a string's characters allow, found in one pass.
struct TextFacts {
  bool invalid = false;  // not UTF-8
  bool special = false;  // characters only a double-quoted scalar can carry (escaped)
  bool newline = false;  // a line feed
  bool tab = false;
  bool breaker = false;  // ": ", a final ":" or " #", which end a plain scalar
  bool content = false;  // a character other than a line feed
};

TextFacts factsOf(std::string_view s) {
  TextFacts f;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) {
        f.content = true;
        if (c == ':' && (i + 1 == n || p[i + 1] == ' ' || p[i + 1] == '\t')) f.breaker = true;
        if (c == '#' && i > 0 && (p[i - 1] == ' ' || p[i - 1] == '\t')) f.breaker = true;
      } else if (c == '\n') {
        f.newline = true;
      } else if (c == '\t') {
        f.tab = true;
        f.content = true;
      } else {
        f.special = true;
        f.content = true;
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: checked strictly (no overlong forms, surrogates or values past
    // U+10FFFF).
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      cp = c & 0x1f, len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      cp = c & 0x0f, len = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      cp = c & 0x07, len = 4;
    } else {
      f.invalid = true;
      return f;
    }
    if (i + len > n) {
      f.invalid = true;
      return f;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) {
        f.invalid = true;
        return f;
      }
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      f.invalid = true;
      return f;
    }
    f.content = true;
    // C1 controls (NEL among them), the line and paragraph separators, the byte order mark
    // and the two non-characters YAML does not allow.
    if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe ||
        cp == 0xffff) {
      f.special = true;
    }
    i += len;
  }
  return f;
}

bool isIndicator(char c) {
  return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos;
}

// Whether the text can be a plain scalar in block context and reads back as the same text.
bool plainFits(std::string_view s, const TextFacts& f) {
  if (s.empty() || f.invalid || f.special || f.newline || f.tab || f.breaker) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  if (isIndicator(s[0])) {
    const bool followed = s.size() > 1 && s[1] != ' ';
    if (!((s[0] == '-' || s[0] == '?' || s[0] == ':') && followed)) return false;
  }
  // Document markers, wherever the scalar lands.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  return true;
}

// Words older YAML readers take for booleans.
bool isYaml11Word(std::string_view s) {
  static constexpr std::string_view words[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                               "N",  "no",  "No",  "NO",  "on",  "On",
                                               "ON", "off", "Off", "OFF"};
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// A string written plain without a style of its own: only text that no YAML reader could take
// for anything but a string.
bool plainIsUnambiguous(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '/' ||
                     c == '(' || c >= 0x80;
  return start && yaml_detail::resolvePlain(s) == YamlKind::string && !isYaml11Word(s);
}

bool literalFits(const TextFacts& f) {
  return !f.invalid && !f.special && f.content;
}

class Writer {
 public:
  explicit Writer(YamlOrder order) : sorted_(order == YamlOrder::sorted) {}

  Result<std::string> run(const YamlNode& root) {
    document(root);
    if (error_) return fail(error_);
    return out_.take();
  }

 private:
  void document(const YamlNode& root) {
    if (root.isSequence() && !root.empty()) {
      sequence(root, 0, false, 1);
    } else if (root.isMap() && !root.empty()) {
      map(root, 0, false, 1);
    } else if (root.isSequence() || root.isMap()) {
      out_.append(root.isMap() ? "{}\n" : "[]\n");
    } else if (root.isNull() && root.text().empty()) {
      out_.append("---\n");  // an empty plain scalar: the document must still be there
    } else {
      scalar(root, 2, false);
      out_.push('\n');
    }
  }

  // The rest of the line after "key:" or "-", and the lines below it, for a value inside the
  // collection at `depth` indented by `indent`.
  void tail(const YamlNode& value, std::size_t indent, int depth) {
    if (value.isSequence() || value.isMap()) {
      if (!deepEnough(depth + 1)) return;
      if (value.empty()) {
        out_.append(value.isMap() ? " {}\n" : " []\n");
        return;
      }
      out_.push('\n');
      out_.spaces(indent + 2);
      if (value.isSequence()) {
        sequence(value, indent + 2, true, depth + 1);
      } else {
        map(value, indent + 2, true, depth + 1);
      }
      return;
    }
    if (value.isNull() && value.text().empty()) {
      out_.push('\n');
      return;
    }
    out_.push(' ');
    scalar(value, indent + 2, false);
    out_.push('\n');
  }

  void sequence(const YamlNode& node, std::size_t indent, bool inlineFirst, int depth) {
    if (!deepEnough(depth)) return;
    bool first = true;
    for (const YamlNode& item : node.items()) {
      if (!first || !inlineFirst) out_.spaces(indent);
      first = false;
      out_.push('-');
      if ((item.isSequence() || item.isMap()) && !item.empty()) {
        out_.push(' ');
        if (item.isSequence()) {
          sequence(item, indent + 2, true, depth + 1);
        } else {
          map(item, indent + 2, true, depth + 1);
        }
      } else {
        tail(item, indent, depth);
      }
      if (error_) return;
    }
  }

  void map(const YamlNode& node, std::size_t indent, bool inlineFirst, int depth) {
    if (!deepEnough(depth)) return;
    const auto entries = node.entries();
    const std::size_t base = order_.size();
    if (sorted_ && entries.size() > 1) {
      for (std::size_t i = 0; i < entries.size(); ++i)
        order_.push_back(static_cast<std::uint32_t>(i));
      std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(),
                [&entries](std::uint32_t a, std::uint32_t b) {
                  return entries[a].key().text() < entries[b].key().text();
                });
    }
    const bool ordered = order_.size() > base;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const YamlEntry& entry = entries[ordered ? order_[base + i] : i];
      if (i > 0 || !inlineFirst) out_.spaces(indent);
      key(entry.key(), indent);
      tail(entry.value(), indent, depth);
      if (error_) break;
    }
    order_.resize(base);
  }

  void key(const YamlNode& k, std::size_t indent) {
    // libyaml and the readers derived from it take at most 1024 characters for an implicit key;
    // escapes at most quadruple the text, so longer keys use the explicit form.
    if (k.isNull() && k.text().empty()) {
      out_.append("?\n");
      out_.spaces(indent);
    } else if (k.text().size() > 200) {
      out_.append("? ");
      scalar(k, indent + 2, true);
      out_.push('\n');
      out_.spaces(indent);
    } else {
      scalar(k, indent + 2, true);
    }
    out_.push(':');
  }

  bool deepEnough(int depth) {
    if (depth > yamlMaxDepth) {
      if (!error_) error_ = errors::yamlTooDeep;
      return false;
    }
    return true;
  }

  // A scalar without its line end; a block scalar's lines are indented by `contentIndent`.
  void scalar(const YamlNode& node, std::size_t contentIndent, bool isKey) {
    const std::string_view s = node.text();
    if (!node.isString()) {
      // The text of another kind is one of its core-schema forms and so reads back as it; only
      // a float written like an integer needs its tag.
      if (node.isFloat() && yaml_detail::resolvePlain(s) == YamlKind::integer) {
        out_.append("!!float ");
      }
      out_.append(s);
      return;
    }
    const TextFacts f = factsOf(s);
    if (f.invalid) {
      if (!error_) error_ = errors::yamlInvalidUtf8;
      return;
    }
    YamlStyle style = sorted_ ? YamlStyle::any : node.style();
    if (isKey && (style == YamlStyle::literal || style == YamlStyle::folded)) {
      style = YamlStyle::doubleQuoted;
    }
    switch (style) {
      case YamlStyle::plain:
        if (plainFits(s, f) && yaml_detail::resolvePlain(s) == YamlKind::string && s != "<<") {
          out_.append(s);
          return;
        }
        break;
      case YamlStyle::singleQuoted:
        if (!f.special && !f.newline) {
          singleQuoted(s);
          return;
        }
        break;
      case YamlStyle::literal:
      case YamlStyle::folded:
        if (literalFits(f)) {
          literal(s, contentIndent);
          return;
        }
        break;
      case YamlStyle::any:
        if (plainFits(s, f) && plainIsUnambiguous(s)) {
          out_.append(s);
          return;
        }
        if (!isKey && f.newline && literalFits(f)) {
          literal(s, contentIndent);
          return;
        }
        break;
      case YamlStyle::doubleQuoted:
        break;
    }
    doubleQuoted(s);
  }

  void singleQuoted(std::string_view s) {
    out_.push('\'');
    for (std::size_t from = 0;;) {
      const std::size_t q = s.find('\'', from);
      if (q == std::string_view::npos) {
        out_.append(s.substr(from));
        break;
      }
      out_.append(s.substr(from, q + 1 - from));
      out_.push('\'');
      from = q + 1;
    }
    out_.push('\'');
  }

  void doubleQuoted(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out_.push('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t run = 0;  // start of the pending unescaped run
    auto flush = [&](std::size_t i) { out_.append(s.substr(run, i - run)); };
    for (std::size_t i = 0; i < s.size();) {
      const unsigned c = p[i];
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      if (c >= 0x80) {
        // Valid UTF-8 here (checked before); escape only what YAML does not print.
        std::uint32_t cp = 0;
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3f);
        const char* escape = nullptr;
        char buf[16];
        if (cp == 0x85) {
          escape = "\\N";
        } else if (cp == 0x2028) {
          escape = "\\L";
        } else if (cp == 0x2029) {
          escape = "\\P";
        } else if (cp <= 0x9f || cp == 0xfeff || cp == 0xfffe || cp == 0xffff) {
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
          escape = buf;
        }
        if (escape) {
          flush(i);
          out_.append(escape);
          run = i + len;
        }
        i += len;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\t':
          out_.append("\\t");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case 0:
          out_.append("\\0");
          break;
        default: {
          const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
          out_.append(std::string_view(esc, 4));
        }
      }
      run = ++i;
    }
    flush(s.size());
    out_.push('"');
  }

  // A literal block scalar. An indentation indicator is given when the first line starts with
  // white space or is empty (the reader would misjudge the indentation), a chomping indicator
  // for anything but exactly one final line feed.
  void literal(std::string_view s, std::size_t contentIndent) {
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    const std::string_view body = s.substr(0, s.size() - trailing);
    out_.push('|');
    if (s[0] == ' ' || s[0] == '\t' || s[0] == '\n') out_.push('2');
    if (trailing == 0) out_.push('-');
    if (trailing > 1) out_.push('+');
    for (std::size_t from = 0; from <= body.size();) {
      std::size_t end = body.find('\n', from);
      if (end == std::string_view::npos) end = body.size();
      out_.push('\n');
      if (end > from) {
        out_.spaces(contentIndent);
        out_.append(body.substr(from, end - from));
      }
      from = end + 1;
    }
    for (std::size_t k = 1; k < trailing; ++k) out_.push('\n');
  }

  Output out_;
  Error error_;
  bool sorted_;
  std::vector<std::uint32_t> order_;  // sorted entry positions of the maps being written
};

}  // namespace

Result<std::string> writeYaml(const YamlNode& node, YamlOrder order) {
  return Writer(order).run(node);
}

}  // namespace base
