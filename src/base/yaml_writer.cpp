// The YAML writer: block style of its own, faster than libyaml's emitter and in full control of
// quoting.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "base/waitgroup.h"
#include "base/yaml.h"
#include "base/yaml_internal.h"

namespace base {

// ---- Writing ----

namespace {

// The output text; a block it outgrows is zeroed before it is freed. With a sink, the text goes
// there in pieces of about `flushAt` bytes instead, each zeroed once the sink has it.
class Output {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit Output(const Sink* sink = nullptr) : sink_(sink) {
    s_.reserve(64 * 1024);
    setLimit();
  }
  ~Output() { secureZero(s_.data(), s_.size()); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void append(std::string_view text) {
    if (s_.size() + text.size() > limit_) [[unlikely]]
      room(text.size());
    s_.append(text);
  }
  void push(char c) {
    if (s_.size() + 1 > limit_) [[unlikely]]
      room(1);
    s_.push_back(c);
  }
  void spaces(std::size_t n) {
    static constexpr std::string_view blanks = "                                ";
    if (s_.size() + n > limit_) [[unlikely]]
      room(n);
    while (n > 0) {
      const std::size_t k = std::min(n, blanks.size());
      s_.append(blanks.substr(0, k));
      n -= k;
    }
  }
  std::string take() { return std::move(s_); }
  // Hands what is left to the sink.
  void flush() {
    if (s_.empty()) return;
    (*sink_)(s_);
    secureZero(s_.data(), s_.size());
    s_.clear();
  }

 private:
  static constexpr std::size_t flushAt = 48 * 1024;

  // The size up to which text goes in without a look at the room: the capacity, or with a sink
  // the point at which the text is handed over.
  void setLimit() { limit_ = sink_ ? std::min(s_.capacity(), flushAt) : s_.capacity(); }

  [[gnu::noinline]] void room(std::size_t n) {
    if (sink_ && s_.size() >= flushAt) flush();
    if (s_.capacity() - s_.size() < n) {
      std::string bigger;
      bigger.reserve(std::max(s_.capacity() * 2, s_.size() + n));
      bigger.append(s_);
      secureZero(s_.data(), s_.size());
      s_.swap(bigger);
    }
    setLimit();
    // Text beyond the hand-over point still fits the room; it goes with the next piece.
    if (s_.size() + n > limit_) limit_ = s_.capacity();
  }

  std::string s_;
  const Sink* sink_;
  std::size_t limit_ = 0;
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

// Printable ASCII other than ':' and '#', which alone tell nothing about a string.
constexpr auto ordinaryBytes = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0x20; c < 0x7f; ++c) table[c] = c != ':' && c != '#';
  return table;
}();

TextFacts factsOf(std::string_view s) {
  TextFacts f;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    if (ordinaryBytes[p[i]]) {
      // Most text is runs of these.
      f.content = true;
      do {
        ++i;
      } while (i < n && ordinaryBytes[p[i]]);
      continue;
    }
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
  explicit Writer(YamlOrder order, const Output::Sink* sink = nullptr)
      : out_(sink), sorted_(order == YamlOrder::sorted) {}

  Result<std::string> run(const YamlNode& root) {
    document(root);
    if (error_) return fail(error_);
    return out_.take();
  }

  Error stream(const YamlNode& root) {
    document(root);
    if (!error_) out_.flush();
    return error_;
  }

  // The entries at `positions` of a map, as a block map at the top of a document would have
  // them; none at all is the empty map.
  // A part of a top-level map's text, as the whole writer writes it (see Part).
  Result<std::string> part(const YamlEntry& entry, std::size_t from, std::size_t to, bool whole) {
    if (whole) {
      key(entry.key(), 0);
      tail(entry.value(), 0, 1);
    } else {
      // A run of the items of a non-empty list under a top-level key; the first run brings the
      // key and the start of the list as `tail` writes them.
      if (from == 0) {
        key(entry.key(), 0);
        if (deepEnough(2)) {
          out_.push('\n');
          out_.spaces(2);
        }
      }
      if (!error_ && deepEnough(2)) {
        sequenceItems(entry.value().items().subspan(from, to - from), 2, from == 0, 2);
      }
    }
    if (error_) return fail(error_);
    return out_.take();
  }

  Error streamEntries(const YamlNode& node, std::span<const std::size_t> positions) {
    const auto all = node.entries();
    if (positions.empty()) out_.append("{}\n");
    for (std::size_t p : positions) {
      if (p >= all.size()) {
        error_ = errors::yamlNotMap;
        break;
      }
      key(all[p].key(), 0);
      tail(all[p].value(), 0, 1);
      if (error_) break;
    }
    if (!error_) out_.flush();
    return error_;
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
    sequenceItems(node.items(), indent, inlineFirst, depth);
  }

  // The items of a sequence (or a run of them: the first of the run inline after its "-" when
  // `inlineFirst`).
  void sequenceItems(std::span<const YamlNode> items, std::size_t indent, bool inlineFirst,
                     int depth) {
    bool first = true;
    for (const YamlNode& item : items) {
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

// ---- Writing a large map side by side ----
//
// The text of a top-level block map is the texts of its entries one after another, and the text
// of a list under a top-level key is its items' texts one after another: the writer keeps no
// state from one entry or item to the next but the first error. A large map is therefore
// written in parts on several threads and the parts joined in order; the first error in the
// text's order is the whole writer's.

// Maps whose values hold fewer items than this together are written by one writer.
constexpr std::size_t partsFrom = 4096;
// Entries whose value is a list of at least this many items are cut into runs of items.
constexpr std::size_t cutFrom = 64;

struct Part {
  std::size_t entry = 0;
  std::size_t from = 0;  // a run of the entry's list items, unless `whole`
  std::size_t to = 0;
  bool whole = true;
};

// The parts of the entries at `positions`, or none when the map is too small to gain.
std::vector<Part> partsOf(std::span<const YamlEntry> entries,
                          std::span<const std::size_t> positions, unsigned threads) {
  std::size_t items = 0;
  for (std::size_t p : positions) {
    if (p >= entries.size()) return {};
    items += entries[p].value().size();
  }
  if (threads < 2 || items < partsFrom) return {};
  std::vector<Part> parts;
  for (std::size_t p : positions) {
    const YamlNode& value = entries[p].value();
    const std::size_t n = value.isSequence() ? value.size() : 0;
    if (n < cutFrom) {
      parts.push_back({p, 0, 0, true});
      continue;
    }
    // A few runs per thread from every long list (items of one list tend to be alike, those of
    // different lists not) even out parts of different lengths.
    const std::size_t run = std::max<std::size_t>(n / (threads * 4), 1);
    for (std::size_t from = 0; from < n; from += run) {
      parts.push_back({p, from, std::min(n, from + run), false});
    }
  }
  return parts;
}

// Writes the parts on the threads, the calling one among them, into `texts`. With `take`, the
// calling thread hands each part's text to it in order as soon as it is written, zeroes it, and
// takes nothing after the first error in that order, which it returns.
Error writeParts(std::span<const YamlEntry> entries, std::span<const Part> parts, YamlOrder order,
                 unsigned threads, std::vector<Result<std::string>>& texts,
                 const std::function<void(std::string_view)>* take) {
  const std::size_t n = parts.size();
  texts.assign(n, std::string());
  const std::unique_ptr<std::atomic<bool>[]> written(new std::atomic<bool>[n]);
  for (std::size_t i = 0; i < n; ++i) written[i].store(false, std::memory_order_relaxed);
  std::atomic<std::size_t> next{0};
  auto writeOne = [&]() {
    const std::size_t i = next.fetch_add(1);
    if (i >= n) return false;
    const Part& p = parts[i];
    texts[i] = Writer(order).part(entries[p.entry], p.from, p.to, p.whole);
    written[i].store(true, std::memory_order_release);
    return true;
  };
  WaitGroup group;
  for (unsigned t = 1; t < threads && t < n; ++t) {
    // No thread: the others and this one write the parts.
    if (group.go([&] {
          while (writeOne()) {
          }
        }))
      break;
  }
  Error error;
  if (!take) {
    while (writeOne()) {
    }
  } else {
    for (std::size_t taken = 0; taken < n;) {
      if (written[taken].load(std::memory_order_acquire)) {
        Result<std::string>& text = texts[taken++];
        if (!error && !text) error = text.error();
        if (!error) (*take)(*text);
        if (text) wipeAndClear(*text);
      } else if (!writeOne()) {
        std::this_thread::yield();  // the next part is being written on another thread
      }
    }
  }
  group.wait();
  return error;
}

// The positions of the map's entries in the order the writer takes them.
std::vector<std::size_t> positionsOf(const YamlNode& map, YamlOrder order) {
  const auto entries = map.entries();
  std::vector<std::size_t> positions(entries.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  if (order == YamlOrder::sorted) {
    std::sort(positions.begin(), positions.end(), [&entries](std::size_t a, std::size_t b) {
      return entries[a].key().text() < entries[b].key().text();
    });
  }
  return positions;
}

// Hands the text to the sink in pieces of some tens of kilobytes, as the writer's Output does.
void inPieces(std::string_view text, const std::function<void(std::string_view)>& sink) {
  constexpr std::size_t piece = 48 * 1024;
  for (std::size_t at = 0; at < text.size(); at += piece) sink(text.substr(at, piece));
}

// The text of a large map written in parts, joined into one output of `Out` (a string or a
// secret buffer); nothing when the map is written by one writer.
template <class Out>
std::optional<Result<Out>> writeJoined(const YamlNode& node, YamlOrder order, unsigned threads) {
  if (threads == 0) threads = yaml_detail::defaultThreads();
  if (!node.isMap() || threads < 2) return std::nullopt;
  const std::vector<std::size_t> positions = positionsOf(node, order);
  const std::vector<Part> parts = partsOf(node.entries(), positions, threads);
  if (parts.empty()) return std::nullopt;
  std::vector<Result<std::string>> texts;
  writeParts(node.entries(), parts, order, threads, texts, nullptr);
  std::size_t size = 0;
  for (const Result<std::string>& text : texts) {
    if (!text) break;
    size += text->size();
  }
  Out out;
  out.reserve(size);
  Error error;
  for (Result<std::string>& text : texts) {
    if (!error && !text) error = text.error();
    if (!error) out.append(std::string_view(*text));
    if (text) wipeAndClear(*text);
  }
  if (error) {
    if constexpr (std::is_same_v<Out, std::string>) {
      wipeAndClear(out);
    } else {
      out.wipe();
    }
    return fail(error);
  }
  return Result<Out>(std::move(out));
}

}  // namespace

Result<std::string> writeYaml(const YamlNode& node, YamlOrder order, unsigned threads) {
  if (auto joined = writeJoined<std::string>(node, order, threads)) return std::move(*joined);
  return Writer(order).run(node);
}

Result<SecretBuffer> writeYamlSecret(const YamlNode& node, YamlOrder order, unsigned threads) {
  if (auto joined = writeJoined<SecretBuffer>(node, order, threads)) return std::move(*joined);
  auto text = Writer(order).run(node);
  if (!text) return fail(text.error());
  SecretBuffer out = SecretBuffer::copyOf(*text);
  wipeAndClear(*text);
  return out;
}

Error writeYaml(const YamlNode& node, YamlOrder order,
                const std::function<void(std::string_view)>& sink, unsigned threads) {
  if (threads == 0) threads = yaml_detail::defaultThreads();
  if (node.isMap() && threads > 1) {
    const std::vector<std::size_t> positions = positionsOf(node, order);
    const std::vector<Part> parts = partsOf(node.entries(), positions, threads);
    if (!parts.empty()) {
      std::vector<Result<std::string>> texts;
      const std::function<void(std::string_view)> take = [&sink](std::string_view text) {
        inPieces(text, sink);
      };
      return writeParts(node.entries(), parts, order, threads, texts, &take);
    }
  }
  return Writer(order, &sink).stream(node);
}

Error writeYamlEntries(const YamlNode& map, std::span<const std::size_t> positions, YamlOrder order,
                       const std::function<void(std::string_view)>& sink, unsigned threads) {
  if (threads == 0) threads = yaml_detail::defaultThreads();
  const std::vector<Part> parts = partsOf(map.entries(), positions, threads);
  if (!parts.empty()) {
    std::vector<Result<std::string>> texts;
    const std::function<void(std::string_view)> take = [&sink](std::string_view text) {
      inPieces(text, sink);
    };
    return writeParts(map.entries(), parts, order, threads, texts, &take);
  }
  return Writer(order, &sink).streamEntries(map, positions);
}

}  // namespace base
