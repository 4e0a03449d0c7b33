// Feeds arbitrary bytes to both JSON readers: the reader for texts that hold a secret must
// accept exactly what parseJson accepts and give the same tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "secret_json_fuzz: %s for input of %zu bytes: %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto plain = base::parseJson(input);
  auto secret = base::parseSecretJson(input);
  check(plain.has_value() == secret.has_value(), "the readers disagree on acceptance", input);
  if (!plain) {
    check(base::is(secret.error(), base::jsonErrors::syntax), "unexpected error", input);
    return 0;
  }
  check(*plain == *secret && plain->dump() == secret->dump(), "the trees differ", input);
  return 0;
}
