// Feeds arbitrary bytes to the decoder of the named configurations' JSON and to the timestamp
// parser: a decoded list must keep the list rules and read back the same after writing, and a
// parsed time must be written in a form that parses to the same time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "state/configurations.h"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "configurations_fuzz: %s for input of %zu bytes: %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

void checkTime(std::string_view input) {
  auto time = state::parseSavedTime(input);
  if (!time) {
    check(time.error() == state::errors::invalidTime, "unexpected time error", input);
    return;
  }
  check(time->nanoseconds >= 0 && time->nanoseconds <= 999999999, "fraction out of range", input);
  auto text = state::formatSavedTime(*time);
  // Written with its own offset, a parsed time keeps its four-digit year.
  check(text.has_value(), "a parsed time does not format", input);
  auto again = state::parseSavedTime(*text);
  check(again.has_value() && *again == *time, "a written time parses differently", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkTime(input);

  auto list = state::decodeNamedConfigurations(input);
  if (!list) {
    check(list.error() == state::errors::passwordVault, "unexpected error", input);
    return 0;
  }
  check(!state::validateNamedConfigurations(*list), "decoded a list that breaks the rules", input);
  auto text = state::encodeNamedConfigurations(*list);
  check(text.has_value(), "a decoded list does not encode", input);
  auto again = state::decodeNamedConfigurations(*text);
  check(again.has_value(), "the written list does not decode", input);
  check(*again == *list, "the written list decodes differently", input);
  check(*state::encodeNamedConfigurations(*again) == *text, "writing is not stable", input);
  return 0;
}
