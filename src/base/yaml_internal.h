// What the YAML tree's reader and writer share with the node model beyond the public
// interface: the key index of large maps, the scalar forms of the core schema, a node's body
// and the access to a node's insides. Private to base's YAML files.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/yaml.h"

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
    // Between a quarter and a half full: short probes at 8 to 16 bytes per key.
    slots_.assign(std::bit_ceil(std::max<std::size_t>(count * 2 + 1, 64)), 0);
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

// The kind a plain scalar resolves to under the YAML 1.2 core schema.
YamlKind resolvePlain(std::string_view s) noexcept;
// Whether text is a form of the kind: what an explicit tag demands of its scalar.
bool fitsKind(YamlKind kind, std::string_view text) noexcept;
// Threads for reading or writing a large text side by side: one per core, up to eight.
unsigned defaultThreads();

}  // namespace yaml_detail

using yaml_detail::KeyTable;
using yaml_detail::npos;

// What the reader and the writer need beyond the public interface.
struct YamlAccess {
  static YamlNode scalar(YamlKind kind, std::string text, YamlStyle style) noexcept {
    return YamlNode(kind, std::move(text), style);
  }
  static YamlNode sequence(std::vector<YamlNode>&& items) noexcept {
    YamlNode node;
    node.text_.~basic_string();
    new (&node.items_) std::vector<YamlNode>(std::move(items));
    node.kind_ = YamlKind::sequence;
    return node;
  }
  // `index` is a table over the entries when the caller has one.
  static YamlNode map(std::vector<YamlEntry>&& entries, KeyTable&& index) {
    YamlNode node;
    node.text_.~basic_string();
    new (&node.map_) YamlNode::MapData{std::move(entries), nullptr};
    node.kind_ = YamlKind::map;
    if (node.map_.entries.size() > yaml_detail::indexFrom && !index.empty()) {
      node.map_.index = new KeyTable(std::move(index));
    } else {
      node.reindex();
    }
    return node;
  }
  // Makes an empty null node (as `place` hands out) the scalar with this text.
  static void assign(YamlNode& node, YamlKind kind, std::string_view text, YamlStyle style) {
    node.text_.assign(text);
    node.kind_ = kind;
    node.style_ = style;
    node.clean_ = false;
  }
  static std::span<YamlNode> items(YamlNode& node) noexcept { return node.items(); }
  static std::vector<YamlNode>& itemVector(YamlNode& node) { return node.mutableItems(); }
  static YamlNode& key(YamlEntry& entry) noexcept { return entry.key_; }
  static std::size_t findIndex(const YamlNode& node, std::string_view key) noexcept {
    return node.findIndex(key);
  }
};

}  // namespace base
