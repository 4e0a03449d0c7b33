// What the YAML tree's reader and writer share with the node model beyond the public
// interface: the key index of large maps, the scalar forms of the core schema, a node's body
// and the access to a node's insides. Private to base's YAML files.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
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

// The kind a plain scalar resolves to under the YAML 1.2 core schema.
YamlKind resolvePlain(std::string_view s) noexcept;
// Whether text is a form of the kind: what an explicit tag demands of its scalar.
bool fitsKind(YamlKind kind, std::string_view text) noexcept;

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

}  // namespace base
