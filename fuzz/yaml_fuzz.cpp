// Any bytes into the YAML reader; whatever it accepts must survive writing and reading again, in
// both orders, and writing what was read back must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = base::parseYaml(input);
  if (!doc) return 0;
  for (base::YamlOrder order : {base::YamlOrder::original, base::YamlOrder::sorted}) {
    auto text = base::writeYaml(*doc, order);
    if (!text) std::abort();  // a tree the reader built is always writable
    auto back = base::parseYaml(*text);
    if (!back || !(*back == *doc)) std::abort();
    auto again = base::writeYaml(*back, order);
    if (!again || *again != *text) std::abort();
  }
  return 0;
}
