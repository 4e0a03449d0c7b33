// Any bytes into the read in pieces, cut at every line it may: it declines, or it builds the tree
// the whole read builds, which writes the same text in both orders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto pieces = base::parseYamlInPieces(input, {.threads = 1, .minPiece = 1});
  if (!pieces) return 0;
  auto whole = base::parseYaml(input, {.threads = 1});
  if (!whole || !(*whole == *pieces)) std::abort();
  for (base::YamlOrder order : {base::YamlOrder::original, base::YamlOrder::sorted}) {
    auto a = base::writeYaml(*whole, order);
    auto b = base::writeYaml(*pieces, order);
    if (a.has_value() != b.has_value() || (a && *a != *b)) std::abort();
  }
  return 0;
}
