// A generic, ordered YAML tree read with libyaml and written back so that a YAML 1.2 reader
// sees the same values.
//
// Plain scalars are resolved by the YAML 1.2 core schema; quoted and block scalars are strings.
// Every scalar keeps its text and style as read, so rewriting a tree leaves a plain `0123`, `1e3`
// or `yes` plain and a quoted string quoted. Scalars made by the caller carry no style; the
// writer gives them one that reads back as their kind (a string that looks like a number, a
// boolean or null is quoted).
//
// Reading holds at most yamlMaxNodes nodes, expands aliases into copies (within a budget, so an
// alias bomb fails fast) and resolves merge keys (`<<`): keys written in a map win over merged
// ones, and in a list of merged maps the earlier map wins. Map keys are scalars and unique by their
// text, as the proxy core's YAML reader demands; a duplicate key is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace base {

namespace errors {
// libyaml refused the text; the error's text tells where and why.
inline const Error yamlSyntax = Error::make("yaml: syntax error");
// No document, or more than one.
inline const Error yamlNotOneDocument = Error::make("yaml: not exactly one document");
inline const Error yamlNotMap = Error::make("yaml: the document is not a map");
// Collections nested deeper than yamlMaxDepth.
inline const Error yamlTooDeep = Error::make("yaml: nesting too deep");
// Aliases would copy more nodes than the budget allows.
inline const Error yamlTooManyAliases = Error::make("yaml: aliases expand beyond the node budget");
// The document holds more than yamlMaxNodes nodes, its own and its aliases' copies together.
inline const Error yamlTooManyNodes = Error::make("yaml: more nodes than the node budget");
inline const Error yamlUnknownAnchor = Error::make("yaml: alias to an unknown anchor");
inline const Error yamlDuplicateKey = Error::make("yaml: duplicate map key");
// A merge key whose value is not a map or a list of maps.
inline const Error yamlBadMerge = Error::make("yaml: merge value is not a map or a list of maps");
// A sequence or map used as a map key.
inline const Error yamlComplexKey = Error::make("yaml: map key is not a scalar");
// A scalar whose text is not a value of its tag or kind (`!!int abc`), or an unsupported tag.
inline const Error yamlBadScalar = Error::make("yaml: scalar does not match its type");
// Writing met text that is not valid UTF-8.
inline const Error yamlInvalidUtf8 = Error::make("yaml: text is not valid UTF-8");
}  // namespace errors

// Reading fails beyond this many nested collections; writing does too.
inline constexpr int yamlMaxDepth = 256;

// Aliases may add at most this many times the nodes read so far, plus yamlAliasAllowance.
inline constexpr std::uint64_t yamlAliasFactor = 4;
inline constexpr std::uint64_t yamlAliasAllowance = 10000;
// A document may hold at most this many nodes, its own (every scalar, key and collection) and
// the copies its anchors and aliases make together. A dense configuration of 8 MiB (20,000
// proxies, 111 groups of 2,000 names, 40,000 rules) has about 563,000; at 40 to 50 bytes a node
// this bounds what a hostile one can make the reader hold to about 100 MB, and keeps the largest
// array below the next doubling of its room.
inline constexpr std::uint64_t yamlMaxNodes = 2'000'000;

enum class YamlKind : std::uint8_t { null, boolean, integer, floating, string, sequence, map };

// How a scalar was written; `any` for scalars made by the caller.
enum class YamlStyle : std::uint8_t { any, plain, singleQuoted, doubleQuoted, literal, folded };

class YamlEntry;
struct YamlAccess;
namespace yaml_detail {
class KeyTable;
}

// A node of the tree: a scalar, a sequence or a map. Copies are deep.
class YamlNode {
 public:
  // Null with empty text, as an empty plain scalar reads.
  YamlNode() noexcept;
  ~YamlNode();
  YamlNode(const YamlNode& other);
  YamlNode& operator=(const YamlNode& other);
  YamlNode(YamlNode&& other) noexcept;
  YamlNode& operator=(YamlNode&& other) noexcept;

  static YamlNode null();  // written `null`
  static YamlNode boolean(bool value);
  static YamlNode integer(std::int64_t value);
  // Infinities and NaN are `.inf`, `-.inf` and `.nan`.
  static YamlNode floating(double value);
  static YamlNode string(std::string text);
  static YamlNode sequence();
  static YamlNode map();
  // A scalar with the given text, which must be a core-schema form of the kind (an integer
  // "0x1F", a float "1e3" or "1", a null "~"); any text for a string. This keeps integers beyond
  // 64 bits as their text. Collections are not scalars: yamlBadScalar.
  static Result<YamlNode> scalar(YamlKind kind, std::string text, YamlStyle style = YamlStyle::any);

  YamlKind kind() const noexcept { return kind_; }
  YamlStyle style() const noexcept { return style_; }
  bool isNull() const noexcept { return kind_ == YamlKind::null; }
  bool isBool() const noexcept { return kind_ == YamlKind::boolean; }
  bool isInt() const noexcept { return kind_ == YamlKind::integer; }
  bool isFloat() const noexcept { return kind_ == YamlKind::floating; }
  bool isString() const noexcept { return kind_ == YamlKind::string; }
  // A string scalar with exactly this text.
  bool isString(std::string_view text) const noexcept {
    return kind_ == YamlKind::string && text_ == text;
  }
  bool isScalar() const noexcept { return kind_ < YamlKind::sequence; }
  bool isSequence() const noexcept { return kind_ == YamlKind::sequence; }
  bool isMap() const noexcept { return kind_ == YamlKind::map; }

  // A scalar's text as written (for a string, its value); empty for collections.
  const std::string& text() const noexcept { return isScalar() ? text_ : noText(); }
  std::optional<bool> asBool() const noexcept;
  // An integer that fits 64 bits.
  std::optional<std::int64_t> asInt() const noexcept;
  // A float, or an integer as a float.
  std::optional<double> asFloat() const noexcept;

  // Items of a sequence or entries of a map; 0 for a scalar.
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // A sequence's items; empty for anything else.
  std::span<const YamlNode> items() const noexcept;
  std::span<YamlNode> items() noexcept;
  // Appends or inserts an item, first making a node that is not a sequence an empty one.
  YamlNode& push(YamlNode item);
  YamlNode& insert(std::size_t position, YamlNode item);
  // Inserts the items in their order at the position, moving the items after it once.
  void insert(std::size_t position, std::vector<YamlNode> items);

  // A map's entries in order; empty for anything else. Keys cannot be changed through them.
  std::span<const YamlEntry> entries() const noexcept;
  std::span<YamlEntry> entries() noexcept;
  // The value under the scalar key with this text, or nullptr (also for a node that is not a map).
  const YamlNode* find(std::string_view key) const noexcept;
  YamlNode* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Replaces the value under the key in place, or appends a string key; a node that is not a map
  // becomes an empty one first. Returns the stored value.
  YamlNode& set(std::string_view key, YamlNode value);
  // Removes the key; false when there was none.
  bool erase(std::string_view key);
  // Removes every entry the predicate picks and returns how many.
  std::size_t eraseIf(const std::function<bool(const YamlEntry&)>& pick);

  // Equal kind and text for scalars (style does not count), equal items in order for sequences,
  // equal keys with equal values in any order for maps.
  friend bool operator==(const YamlNode& a, const YamlNode& b) noexcept;

 private:
  friend struct YamlAccess;

  // A map's entries and, once there are more than a few, a hash index over their keys.
  struct MapData {
    std::vector<YamlEntry> entries;
    yaml_detail::KeyTable* index = nullptr;
  };

  YamlNode(YamlKind kind, std::string text, YamlStyle style) noexcept;
  static const std::string& noText() noexcept;
  // Ends the life of the member the kind names (a scalar's text is zeroed first).
  void destroy() noexcept;
  // Takes over what other holds, leaving it an empty null scalar; this holds nothing before.
  void takeFrom(YamlNode& other) noexcept;
  std::vector<YamlNode>& mutableItems();
  MapData& mutableMap();
  void reindex();
  std::size_t findIndex(std::string_view key) const noexcept;

  // A node is small (the kind, the style and one of three members) and an empty collection
  // holds no allocation: a hostile document of many small nodes costs little more than the
  // nodes themselves.
  YamlKind kind_ = YamlKind::null;
  YamlStyle style_ = YamlStyle::any;
  // A scalar whose text's storage has never held a character (a new node, or one whose text
  // moved out with its heap block), which need not be zeroed.
  bool clean_ = true;
  union {
    std::string text_;             // scalars
    std::vector<YamlNode> items_;  // sequences
    MapData map_;                  // maps
  };
};

class YamlEntry {
 public:
  // Null key and value.
  YamlEntry() noexcept = default;
  YamlEntry(YamlNode key, YamlNode value) noexcept
      : key_(std::move(key)), value_(std::move(value)) {}
  const YamlNode& key() const noexcept { return key_; }
  YamlNode& value() noexcept { return value_; }
  const YamlNode& value() const noexcept { return value_; }

 private:
  friend struct YamlAccess;
  YamlNode key_;
  YamlNode value_;
};

// How a text is read. A large text whose top level is a block map is read in pieces side by
// side, split at lines where each piece's tree is provably a part of the whole text's: at its
// top-level keys, and inside a top-level block list at its items. Whenever the text leaves a
// doubt (directives, document markers, a byte order mark, an alias to another piece, a merge
// key or a duplicate key across pieces, budgets that only the whole could tell) or any piece
// fails, the text is read whole, so that the tree and every error are those of one read.
struct YamlReadOptions {
  // Threads that read pieces, the calling one among them; 0 takes one per core (up to eight),
  // and 1 reads the text whole.
  unsigned threads = 0;
  // Pieces are at least this long (parseYaml makes them longer to have a few per thread); a
  // text shorter than two is read whole.
  std::size_t minPiece = 64 * 1024;
  // Pieces that together come to more nodes than this stop, and the text is read whole: only
  // hostile texts have that many, and what stopped pieces held stays a while with the
  // allocator of their threads, beside the whole read's.
  std::uint64_t pieceNodes = yamlMaxNodes / 2;
};

// Reads exactly one document of any shape.
Result<YamlNode> parseYaml(std::string_view text, const YamlReadOptions& options = {});
// Reads exactly one document whose top level is a map.
Result<YamlNode> parseYamlMap(std::string_view text, const YamlReadOptions& options = {});
// Only the read in pieces, with options.threads threads (1: one after another on the calling
// one) and pieces of at least options.minPiece bytes: the tree that reading the text whole
// gives, or nothing where it cannot promise that tree.
std::optional<YamlNode> parseYamlInPieces(std::string_view text, const YamlReadOptions& options);

enum class YamlOrder : std::uint8_t {
  // Entries in their order, scalars in their own style where it is safe.
  original,
  // Every map's keys in byte order and every scalar in a style chosen from its kind and text
  // alone, so that equal trees give equal bytes.
  sorted,
};

// Block YAML of the node that reads back equal (flow collections come out as blocks, folded
// scalars as literal ones). Fails for text that is not valid UTF-8 or a tree deeper than
// yamlMaxDepth. Buffers the output outgrows are zeroed before they are freed, since
// configurations carry credentials.
//
// A large map is written in parts side by side on `threads` threads (0: one per core, up to
// eight; 1: only the calling one), joined into the same text; each part is zeroed once joined.
Result<std::string> writeYaml(const YamlNode& node, YamlOrder order = YamlOrder::original,
                              unsigned threads = 0);
// The same text in a buffer that is zeroed on release, for a configuration (which carries
// credentials) that goes on as a secret: written into it without a second copy of the text.
Result<SecretBuffer> writeYamlSecret(const YamlNode& node, YamlOrder order = YamlOrder::original,
                                     unsigned threads = 0);
// The same text handed to `sink` in pieces of some tens of kilobytes as it is written, without
// one block of the whole text (each piece is zeroed once the sink has had it; the parts of a
// large map, written side by side, wait for the sink and are zeroed after it). Fails as the
// other form does, when the sink may already have had a part of the text.
Error writeYaml(const YamlNode& node, YamlOrder order,
                const std::function<void(std::string_view)>& sink, unsigned threads = 0);
// The entries of a map at these positions, in this order, as a block map at the top of a
// document has them (for the whole map in its own order, exactly what writeYaml gives; none at
// all, the empty map), handed to the sink as above: part of a map written without a copy of it.
// A position beyond the map fails with yamlNotMap.
Error writeYamlEntries(const YamlNode& map, std::span<const std::size_t> positions, YamlOrder order,
                       const std::function<void(std::string_view)>& sink, unsigned threads = 0);

}  // namespace base
