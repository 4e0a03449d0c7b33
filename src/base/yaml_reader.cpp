// The YAML reader over libyaml's event parser: one document, aliases expanded within a node
// budget, merge keys resolved.
#include <yaml.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "base/waitgroup.h"
#include "base/yaml.h"
#include "base/yaml_internal.h"

namespace base {

namespace yaml_detail {

Error at(const Error& sentinel, const yaml_mark_t& mark) {
  std::string_view what = sentinel.text();
  if (what.starts_with("yaml: ")) what.remove_prefix(6);
  char where[64];
  std::snprintf(where, sizeof where, "yaml: line %zu, column %zu: ", mark.line + 1,
                mark.column + 1);
  return Error::wrap(sentinel, std::string(where).append(what));
}

}  // namespace yaml_detail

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

// What the pieces of one text read side by side share: the nodes they hold so far, so that a
// text beyond the node budget stops them all early, and the word that one has failed.
struct PieceShared {
  std::uint64_t limit = yamlMaxNodes;
  std::atomic<std::uint64_t> nodes{0};
  std::atomic<bool> stop{false};
};

// Builds the tree from libyaml's events on an explicit stack of open collections, so that deep
// input costs no recursion. Each open collection gathers its children in the array its node
// takes over when it ends, and each scalar is written straight into its place there: no child
// is moved twice and none is held twice.
class Builder {
 public:
  Error scalar(const yaml_event_t& event) {
    if (Error e = count(event.start_mark)) return e;
    const auto& s = event.data.scalar;
    const std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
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
    auto slot = place(true, text, event.start_mark, merge);
    if (!slot) return slot.error();
    YamlNode& node = **slot;
    YamlAccess::assign(node, kind, text, styleOf(s.style));
    if (s.anchor) return anchor(view(s.anchor), node, event.start_mark);
    return {};
  }

  Error alias(const yaml_event_t& event) {
    if (Error e = count(event.start_mark)) return e;
    const auto found = anchors_.find(std::string(view(event.data.alias.anchor)));
    if (found == anchors_.end()) return at(errors::yamlUnknownAnchor, event.start_mark);
    const Anchor& a = found->second;
    if (depth_ + depthOffset_ + a.height > static_cast<std::size_t>(yamlMaxDepth)) {
      return at(errors::yamlTooDeep, event.start_mark);
    }
    if (Error e = spend(a.count, event.start_mark)) return e;
    auto slot = place(a.node.isScalar(), a.node.text(), event.start_mark, false);
    if (!slot) return slot.error();
    **slot = a.node;
    return {};
  }

  Error start(const yaml_event_t& event, bool isMap) {
    if (Error e = count(event.start_mark)) return e;
    if (depth_ + depthOffset_ + 1 > static_cast<std::size_t>(yamlMaxDepth)) {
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
    // Siblings tend to be alike (a list of proxies of the same fields): the last one's size is
    // a good first room.
    if (isMap) {
      f.entries.reserve(f.entriesHint);
    } else {
      f.items.reserve(f.itemsHint);
    }
    f.hasKey = false;
    f.anchor = view(isMap ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
    f.mergePair = npos;
    f.keys.clear();
    f.indexed = 0;
    f.mark = event.start_mark;
    return {};
  }

  Error end() {
    Frame& f = frames_[depth_ - 1];
    YamlNode node;
    // The children were gathered in the collection's own array, which the node takes over.
    if (!f.isMap) {
      f.itemsHint = std::min(f.items.size(), fitUpTo);
      node = YamlAccess::sequence(fitted(std::exchange(f.items, {})));
    } else {
      f.entriesHint = std::min(f.entries.size(), fitUpTo);
      catchUp(f);
      if (depth_ == 1 && f.mergePair != npos) rootMerged_ = true;
      if (f.mergePair == npos) {
        node = YamlAccess::map(fitted(std::exchange(f.entries, {})), std::move(f.keys));
      } else {
        auto merged = mergeEntries(f);
        f.entries.clear();
        if (!merged) return merged.error();
        node = YamlAccess::map(std::move(*merged), {});
      }
    }
    f.keys.clear();
    const std::string anchorName = std::move(f.anchor);
    const yaml_mark_t mark = f.mark;
    --depth_;
    if (!anchorName.empty()) {
      if (Error e = anchor(anchorName, node, mark)) return e;
    }
    auto slot = place(false, {}, mark, false);
    if (!slot) return slot.error();
    **slot = std::move(node);
    return {};
  }

  YamlNode take() { return std::move(root_); }

  // Reading a piece of a larger text: its root sits `depthOffset` collections deep in the whole
  // text, and the pieces share their count of nodes.
  void asPiece(std::size_t depthOffset, PieceShared* shared) {
    depthOffset_ = depthOffset;
    shared_ = shared;
  }
  std::uint64_t own() const { return own_; }
  std::uint64_t copied() const { return copied_; }
  // The most the copies exceeded yamlAliasFactor times the own nodes at any alias or anchor
  // (the lowest value when there was none): what the whole text's alias allowance is checked
  // against.
  std::int64_t aliasExcess() const { return aliasExcess_; }
  // Whether the root map had a merge key, which a piece resolves only with its own keys.
  bool rootMerged() const { return rootMerged_; }

 private:
  // Collections up to this size are held in arrays of their exact size.
  static constexpr std::size_t fitUpTo = 4096;

  // An open collection: its children so far (a map's last entry waits for its value while
  // `hasKey`).
  struct Frame {
    bool isMap = false;
    std::vector<YamlNode> items;
    std::vector<YamlEntry> entries;
    std::size_t itemsHint = 0;
    std::size_t entriesHint = 0;
    bool hasKey = false;
    std::string anchor;
    std::size_t mergePair = npos;  // the entry whose key is the merge key
    KeyTable keys;                 // over the entries, once there are more than indexFrom
    std::size_t indexed = 0;       // entries in `keys`
    yaml_mark_t mark{};
  };

  // An array grown by doubling may hold up to twice the room its children need; small ones
  // move into one of their exact size, so that many small collections cost what they hold.
  // Large ones keep their room, which stays untouched memory.
  template <class T>
  static std::vector<T> fitted(std::vector<T>&& children) {
    if (children.size() > fitUpTo || children.capacity() - children.size() <= children.size() / 8)
      return std::move(children);
    std::vector<T> exact;
    exact.reserve(children.size());
    for (T& child : children) exact.push_back(std::move(child));
    return exact;
  }

  struct Anchor {
    YamlNode node;
    std::uint64_t count = 0;
    std::size_t height = 0;
  };

  bool atKey() const {
    if (depth_ == 0) return false;
    const Frame& f = frames_[depth_ - 1];
    return f.isMap && !f.hasKey;
  }

  static auto pairText(const Frame& f) {
    return [&f](std::size_t i) { return std::string_view(f.entries[i].key().text()); };
  }

  static std::size_t findPair(const Frame& f, std::string_view key) {
    if (!f.keys.empty()) return f.keys.find(key, pairText(f));
    for (std::size_t i = 0; i < f.entries.size(); ++i) {
      if (f.entries[i].key().text() == key) return i;
    }
    return npos;
  }

  // One node of the text itself.
  Error count(const yaml_mark_t& mark) {
    ++own_;
    if (own_ + copied_ > yamlMaxNodes) return at(errors::yamlTooManyNodes, mark);
    if (shared_ && (own_ & 1023) == 0) return share(mark);
    return {};
  }

  // Aliases and anchors copy nodes; both are paid from one budget that grows with the input,
  // and count towards the document's node budget.
  Error spend(std::uint64_t nodes, const yaml_mark_t& mark) {
    copied_ += nodes;
    if (shared_) {
      aliasExcess_ = std::max(aliasExcess_, static_cast<std::int64_t>(copied_) -
                                                static_cast<std::int64_t>(yamlAliasFactor * own_));
    }
    if (copied_ > yamlAliasFactor * own_ + yamlAliasAllowance) {
      return at(errors::yamlTooManyAliases, mark);
    }
    if (own_ + copied_ > yamlMaxNodes) return at(errors::yamlTooManyNodes, mark);
    if (shared_) return share(mark);
    return {};
  }

  // Adds this piece's new nodes to the count of all pieces; a piece stops once they are beyond
  // the pieces' limit together or another piece has failed.
  Error share(const yaml_mark_t& mark) {
    const std::uint64_t held = own_ + copied_;
    const std::uint64_t all = shared_->nodes.fetch_add(held - sharedHeld_) + held - sharedHeld_;
    sharedHeld_ = held;
    if (all > shared_->limit || shared_->stop.load(std::memory_order_relaxed)) {
      return at(errors::yamlTooManyNodes, mark);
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

  // The empty null node where the next node goes: the root, a sequence's next item, a map's
  // next key (a scalar whose text no earlier key has) or the value of its last key.
  Result<YamlNode*> place(bool isScalar, std::string_view text, const yaml_mark_t& mark,
                          bool mergeKey) {
    if (depth_ == 0) return &root_;
    Frame& f = frames_[depth_ - 1];
    if (!f.isMap) return &f.items.emplace_back();
    if (f.hasKey) {
      f.hasKey = false;
      return &f.entries.back().value();
    }
    if (!isScalar) return fail(at(errors::yamlComplexKey, mark));
    catchUp(f);
    if (findPair(f, text) != npos) return fail(at(errors::yamlDuplicateKey, mark));
    if (mergeKey) f.mergePair = f.entries.size();
    YamlEntry& entry = f.entries.emplace_back();
    f.hasKey = true;
    return &YamlAccess::key(entry);
  }

  // Brings the key index of a large map up to its entries: a key is indexed once its text is
  // written, by the time the next key comes or the map ends.
  static void catchUp(Frame& f) {
    const std::size_t pairs = f.entries.size();
    if (pairs <= yaml_detail::indexFrom) return;
    if (f.keys.empty()) {
      f.keys.rebuild(pairs, pairText(f));
    } else {
      for (std::size_t i = f.indexed; i < pairs; ++i) f.keys.added(i + 1, pairText(f));
    }
    f.indexed = pairs;
  }

  // The frame's pairs with the merge key replaced by the entries it brings in: keys written in
  // the map win, and among merged maps the earlier one wins.
  Result<std::vector<YamlEntry>> mergeEntries(Frame& f) {
    const std::size_t pairs = f.entries.size();
    const std::size_t m = f.mergePair;
    YamlNode value = std::move(f.entries[m].value());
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
      entries.push_back(std::move(f.entries[p]));
    }
    return entries;
  }

  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::unordered_map<std::string, Anchor> anchors_;
  std::uint64_t own_ = 0;
  std::uint64_t copied_ = 0;
  YamlNode root_;
  // Only for a piece of a larger text.
  std::size_t depthOffset_ = 0;
  PieceShared* shared_ = nullptr;
  std::uint64_t sharedHeld_ = 0;  // nodes already added to the shared count
  std::int64_t aliasExcess_ = std::numeric_limits<std::int64_t>::min();
  bool rootMerged_ = false;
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

// Feeds the one document of the text to the builder. `watch` sees each event first and may end
// the read by returning false (with the error of a syntax error: only pieces watch).
template <class Watch>
Error readDocument(std::string_view text, Builder& builder, Watch&& watch) {
  EventSource source(text);
  int documents = 0;
  for (;;) {
    Event e;
    if (!source.next(e.event)) return source.error();
    const yaml_event_t& event = e.event;
    if (!watch(event)) return errors::yamlSyntax;
    Error err;
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return at(errors::yamlNotOneDocument, event.start_mark);
        break;
      case YAML_STREAM_END_EVENT:
        if (documents != 1) return errors::yamlNotOneDocument;
        return {};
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
    if (err) return err;
  }
}

Result<YamlNode> parseWhole(std::string_view text) {
  Builder builder;
  if (Error e = readDocument(text, builder, [](const yaml_event_t&) { return true; })) {
    return fail(e);
  }
  return builder.take();
}

// ---- Reading in pieces ----
//
// A piece starts at a line that, in a text whose top level is a block map at column 0, can only
// begin a top-level key (its first character is a letter, a digit or '_') or an item of a
// top-level block list (the list's indentation, then "- "). At such a line libyaml's scanner is
// in block context with nothing pending, or the piece before it fails on its own: an unclosed
// quote or flow collection runs into the end of that piece, and a block scalar or plain scalar
// ends at a line indented this little. A fresh parser given the piece therefore produces the
// events the whole text produces there, below a root of its own (a map at column 0, or a list
// at the list's indentation), whose indentation matches what the whole text's scanner has open
// there; the checks after each piece confirm the shapes, and anything else declines.

struct PiecePlan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool list = false;       // items of the top-level list that the piece before left open
  std::size_t indent = 0;  // the items' indentation
};

// Joining pieces holds a joined collection's children twice for a moment (in the pieces and in
// the whole); texts with more top-level keys or items of one top-level list than this (only
// hostile ones come near) are read whole, whose memory is bounded by the node budget alone.
constexpr std::size_t maxJoined = 1 << 18;

bool keyStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the text may be cut into pieces of at least `minPiece` bytes; fewer than two pieces when
// it may not be.
std::vector<PiecePlan> planPieces(std::string_view text, std::size_t minPiece) {
  const char* p = text.data();
  const std::size_t n = text.size();
  // A byte order mark (or any byte that may begin one) names the encoding of the whole text.
  if (n == 0 || static_cast<unsigned char>(p[0]) >= 0x80 || p[0] == 0) return {};
  auto entryAt = [&](std::size_t i) {
    return i < n && p[i] == '-' &&
           (i + 1 == n || p[i + 1] == ' ' || p[i + 1] == '\n' || p[i + 1] == '\r');
  };
  std::vector<PiecePlan> plan;
  PiecePlan current;
  bool afterKey = false;          // a top-level key line came, its value's first line not yet
  std::size_t listIndent = npos;  // the indentation of the list under the current key, if any
  bool keySeen = false;           // the first piece must hold the first key
  std::size_t keys = 0;           // top-level key lines so far
  std::size_t items = 0;          // item lines of the current top-level list
  auto cut = [&](std::size_t at, bool list, std::size_t indent) {
    // A list piece holds items only: the next top-level key ends it, however short.
    if (!keySeen || (at - current.begin < minPiece && !(current.list && !list))) return;
    current.end = at;
    plan.push_back(current);
    current = PiecePlan{at, 0, list, indent};
  };
  for (std::size_t s = 0; s < n;) {
    const void* nl = std::memchr(p + s, '\n', n - s);
    const std::size_t next =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : n;
    const char c = p[s];
    // Directives and document markers belong to the whole stream.
    if (c == '%') return {};
    if ((c == '-' || c == '.') && s + 2 < n && p[s + 1] == c && p[s + 2] == c) return {};
    if (keyStart(c)) {
      if (++keys > maxJoined) return {};
      cut(s, false, 0);
      keySeen = true;
      afterKey = true;
      listIndent = npos;
    } else if (afterKey || listIndent != npos) {
      std::size_t k = 0;
      while (s + k < next && p[s + k] == ' ') ++k;
      const char d = s + k < n ? p[s + k] : '\n';
      const bool content = s + k < next && d != '#' && d != '\n' && d != '\r';
      if (afterKey) {
        if (content) {
          afterKey = false;
          listIndent = entryAt(s + k) ? k : npos;
          items = 1;
        }
      } else if (k == listIndent && entryAt(s + k)) {
        if (++items > maxJoined) return {};
        cut(s, true, k);
      }
    }
    s = next;
  }
  current.end = n;
  plan.push_back(current);
  if (plan.size() < 2) return {};
  return plan;
}

struct PieceRead {
  bool ok = false;
  YamlNode root;
  std::uint64_t own = 0;
  std::uint64_t copied = 0;
  std::int64_t aliasExcess = 0;
  bool rootMerged = false;
  // Whether the root map's last value is a block list, and its column.
  bool lastIsBlockList = false;
  std::size_t lastColumn = 0;
};

// Reads one piece and checks that its root is what the cut promised: a block map at column 0, or
// a block list at the items' indentation, without anchor or tag, in a document without markers.
PieceRead readPiece(std::string_view text, const PiecePlan& plan, PieceShared& shared) {
  PieceRead r;
  Builder builder;
  builder.asPiece(plan.list ? 1 : 0, &shared);
  std::size_t open = 0;  // collections open before the event
  bool rootSeen = false;
  auto watch = [&](const yaml_event_t& event) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        return event.data.document_start.implicit != 0 &&
               event.data.document_start.version_directive == nullptr &&
               event.data.document_start.tag_directives.start ==
                   event.data.document_start.tag_directives.end;
      case YAML_DOCUMENT_END_EVENT:
        return event.data.document_end.implicit != 0;
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT: {
        const bool isMap = event.type == YAML_MAPPING_START_EVENT;
        if (open == 0) {
          if (rootSeen || isMap == plan.list) return false;
          rootSeen = true;
          const bool block = isMap ? event.data.mapping_start.style == YAML_BLOCK_MAPPING_STYLE
                                   : event.data.sequence_start.style == YAML_BLOCK_SEQUENCE_STYLE;
          const bool bare = isMap ? event.data.mapping_start.anchor == nullptr &&
                                        event.data.mapping_start.tag == nullptr
                                  : event.data.sequence_start.anchor == nullptr &&
                                        event.data.sequence_start.tag == nullptr;
          if (!block || !bare || event.start_mark.column != (plan.list ? plan.indent : 0)) {
            return false;
          }
        } else if (open == 1) {
          r.lastIsBlockList =
              !isMap && event.data.sequence_start.style == YAML_BLOCK_SEQUENCE_STYLE;
          r.lastColumn = event.start_mark.column;
        }
        ++open;
        return true;
      }
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        --open;
        return true;
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
        if (open == 0) return false;
        if (open == 1) r.lastIsBlockList = false;
        return true;
      default:
        return true;
    }
  };
  if (readDocument(text.substr(plan.begin, plan.end - plan.begin), builder, watch) || !rootSeen) {
    return r;
  }
  r.ok = true;
  r.root = builder.take();
  r.own = builder.own();
  r.copied = builder.copied();
  r.aliasExcess = builder.aliasExcess();
  r.rootMerged = builder.rootMerged();
  return r;
}

// The pieces' trees joined into the whole text's tree, or nothing where the whole text would
// differ: a key twice, a merge key at the top, a list piece without the open list it continues,
// or budgets that the whole text exceeds.
std::optional<YamlNode> joinPieces(std::vector<PieceRead>& reads, std::span<const PiecePlan> plan,
                                   std::uint64_t pieceNodes) {
  // The budgets as the whole text's reader counts them: each piece after the first brings its
  // root, which is the whole's root map or the list it continues, once more.
  std::int64_t own = 0;
  std::int64_t copied = 0;
  std::uint64_t held = 0;  // the pieces' own count
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const PieceRead& r = reads[i];
    held += r.own + r.copied;
    const std::int64_t again = i == 0 ? 0 : 1;
    if (r.rootMerged) return std::nullopt;
    if (r.aliasExcess != std::numeric_limits<std::int64_t>::min() &&
        r.aliasExcess + copied - static_cast<std::int64_t>(yamlAliasFactor) * (own - again) >
            static_cast<std::int64_t>(yamlAliasAllowance)) {
      return std::nullopt;
    }
    own += static_cast<std::int64_t>(r.own) - again;
    copied += static_cast<std::int64_t>(r.copied);
  }
  if (held > pieceNodes || static_cast<std::uint64_t>(own + copied) > yamlMaxNodes) {
    return std::nullopt;
  }

  std::vector<YamlEntry> entries;
  std::size_t total = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (!plan[i].list) total += reads[i].root.size();
  }
  entries.reserve(total);
  KeyTable keys;
  auto keyText = [&entries](std::size_t i) { return std::string_view(entries[i].key().text()); };
  bool openList = false;  // the last entry's value is a block list at `listColumn`
  std::size_t listColumn = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    YamlNode& root = reads[i].root;
    if (plan[i].list) {
      if (!openList || listColumn != plan[i].indent) return std::nullopt;
      std::vector<YamlNode>& items = YamlAccess::itemVector(entries.back().value());
      if (!plan[i - 1].list) {
        // Room for the items of every piece of this list at once.
        std::size_t more = 0;
        for (std::size_t j = i; j < reads.size() && plan[j].list; ++j) more += reads[j].root.size();
        items.reserve(items.size() + more);
      }
      for (YamlNode& item : YamlAccess::items(root)) items.push_back(std::move(item));
      continue;
    }
    for (YamlEntry& entry : root.entries()) {
      const std::string_view key = entry.key().text();
      if (!keys.empty() && keys.find(key, keyText) != npos) return std::nullopt;
      if (entries.empty()) {
        // The first key: a table over the keys from the start finds duplicates of every later
        // one.
        entries.emplace_back(std::move(YamlAccess::key(entry)), std::move(entry.value()));
        keys.rebuild(1, keyText);
      } else {
        entries.emplace_back(std::move(YamlAccess::key(entry)), std::move(entry.value()));
        keys.added(entries.size(), keyText);
      }
    }
    openList = reads[i].lastIsBlockList && !root.empty();
    listColumn = reads[i].lastColumn;
  }
  return YamlAccess::map(std::move(entries), std::move(keys));
}

// Characters that begin or part nodes (line ends, commas, colons, opening brackets): close to
// the node count of texts dense in nodes, well above it for none.
constexpr auto nodeMarks = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned char c : std::string_view("\n,:[{")) table[c] = 1;
  return table;
}();

std::uint64_t estimateNodes(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += nodeMarks[c];
  return n;
}

}  // namespace

unsigned yaml_detail::defaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

std::optional<YamlNode> parseYamlInPieces(std::string_view text, const YamlReadOptions& options) {
  const unsigned threads = options.threads ? options.threads : yaml_detail::defaultThreads();
  const std::vector<PiecePlan> plan = planPieces(text, std::max<std::size_t>(options.minPiece, 1));
  if (plan.size() < 2) return std::nullopt;
  // Runs task(i) for every piece on the threads, the calling one among them, until one fails.
  std::atomic<bool> failed{false};
  auto run = [&](const auto& task) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= plan.size() || failed.load()) return;
        if (!task(i)) failed.store(true);
      }
    };
    WaitGroup group;
    for (unsigned t = 1; t < threads && t < plan.size(); ++t) {
      if (group.go(work)) break;  // no thread: the others and this one take the pieces
    }
    work();
    group.wait();
  };

  // A text of more nodes than the pieces may hold together, by a count of what begins nodes, is
  // read whole at once, before any piece holds memory.
  std::atomic<std::uint64_t> estimate{0};
  run([&](std::size_t i) {
    estimate.fetch_add(estimateNodes(text.substr(plan[i].begin, plan[i].end - plan[i].begin)));
    return true;
  });
  if (estimate.load() > options.pieceNodes) return std::nullopt;

  std::vector<PieceRead> reads(plan.size());
  PieceShared shared;
  shared.limit = options.pieceNodes;
  run([&](std::size_t i) {
    reads[i] = readPiece(text, plan[i], shared);
    if (!reads[i].ok) shared.stop.store(true);
    return reads[i].ok;
  });
  if (failed.load()) return std::nullopt;
  return joinPieces(reads, plan, options.pieceNodes);
}

Result<YamlNode> parseYaml(std::string_view text, const YamlReadOptions& options) {
  const unsigned threads = options.threads ? options.threads : yaml_detail::defaultThreads();
  const std::size_t least = std::max<std::size_t>(options.minPiece, 1);
  if (threads > 1 && text.size() >= 2 * least) {
    // A few pieces per thread even out pieces that read at different speeds.
    const std::size_t piece =
        std::max(least, text.size() / (static_cast<std::size_t>(threads) * 3));
    if (auto tree = parseYamlInPieces(text, {threads, piece, options.pieceNodes})) {
      return std::move(*tree);
    }
  }
  return parseWhole(text);
}

Result<YamlNode> parseYamlMap(std::string_view text, const YamlReadOptions& options) {
  auto node = parseYaml(text, options);
  if (node && !node->isMap()) return fail(errors::yamlNotMap);
  return node;
}

}  // namespace base
