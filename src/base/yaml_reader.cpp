// The YAML reader over libyaml's event parser: one document, aliases expanded within a node
// budget, merge keys resolved.
#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/secret.h"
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
    if (depth_ + a.height > static_cast<std::size_t>(yamlMaxDepth)) {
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
    return {};
  }

  // Aliases and anchors copy nodes; both are paid from one budget that grows with the input,
  // and count towards the document's node budget.
  Error spend(std::uint64_t nodes, const yaml_mark_t& mark) {
    copied_ += nodes;
    if (copied_ > yamlAliasFactor * own_ + yamlAliasAllowance) {
      return at(errors::yamlTooManyAliases, mark);
    }
    if (own_ + copied_ > yamlMaxNodes) return at(errors::yamlTooManyNodes, mark);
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

}  // namespace base
