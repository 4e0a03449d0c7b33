// Any text as the node of a "profile:" line, and any bytes as its JSON behind a valid encoding.
// Only the service's placeholder node may be accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "profile/service.h"
#include "profile/watch.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "profile_node_fuzz: %s\n", what);
  std::abort();
}

void checkAccepted(std::string_view text) {
  auto node = profile::parseBlockedNode(text);
  if (!node) return;
  check(node->Name == profile::disabledNodeName, "node with another name");
  check(text.size() <= 1024, "over-long node accepted");
  auto json = base::base64UrlDecode(text);
  check(json.has_value(), "accepted text is not base64");
  auto object = base::parseJson(*json);
  check(object.has_value() && object->is_object(), "accepted text is not one JSON object");
  const base::Json* password = base::findMember(*object, "password");
  check(password && password->is_string() &&
            password->get<std::string>() == profile::blockedNodePassword,
        "node with another password");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkAccepted(input);
  checkAccepted(base::base64UrlEncode(input));
  return 0;
}
