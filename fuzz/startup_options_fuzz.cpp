// Feeds arbitrary bytes to the decoder of startup.bin's JSON: whatever decodes must keep the
// record's rules, and writing it again must give a text that decodes to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "state/startup.h"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "startup_options_fuzz: %s for input of %zu bytes: %.*s\n", what,
               input.size(), static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto options = state::decodeStartupOptions(input);
  if (!options) {
    check(options.error() == state::errors::invalidStartupSettings, "unexpected error", input);
    return 0;
  }
  check(state::validStartupOptions(*options), "decoded options that break the rules", input);
  auto text = state::encodeStartupOptions(*options);
  check(text.has_value(), "decoded options do not encode", input);
  auto again = state::decodeStartupOptions(*text);
  check(again.has_value(), "the written options do not decode", input);
  check(*again == *options, "the written options decode differently", input);
  return 0;
}
