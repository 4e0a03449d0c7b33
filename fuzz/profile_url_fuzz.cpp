// Any text as a subscription link: what validates must validate again to itself, keep the
// link's invariants, and give an event stream address. The text is also tried behind a service
// origin so that the fuzzer reaches the path and query checks quickly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "profile/errors.h"
#include "profile/link.h"
#include "profile/service.h"
#include "profile/watch.h"

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "profile_url_fuzz: %s for input of %zu bytes: %.*s\n", what, input.size(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

void checkLink(std::string_view input) {
  auto parsed = profile::parseURL(input);
  auto valid = profile::ValidateURL(input);
  check(parsed.has_value() == valid.has_value(), "parseURL and ValidateURL disagree", input);
  if (!valid) {
    check(valid.error() == profile::errors::invalidLink, "refusal with another error", input);
    return;
  }
  auto again = profile::ValidateURL(*valid);
  check(again.has_value(), "validated link does not validate again", input);
  check(*again == *valid, "validated link validates to another link", input);

  check(valid->size() <= profile::maxLinkLength, "validated link too long", input);
  check(valid->starts_with("https://"), "validated link is not https", input);
  check(valid->find('#') == std::string::npos, "validated link has a fragment", input);
  check(profile::subscriptionOrigin(parsed->host), "validated link on another origin", input);
  check(!parsed->user, "validated link has user information", input);

  auto stream = profile::eventStreamUrl(*valid);
  check(stream.has_value(), "validated link has no stream address", input);
  check(stream->find('?') == std::string::npos, "stream address has a query", input);
  check(stream->find("/sub-events/") != std::string::npos, "stream address has another path",
        input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkLink(input);
  const std::string origin = "https://" + std::string(profile::serviceHosts[0]) + ":" +
                             std::to_string(profile::servicePort);
  checkLink(origin + std::string(input));
  return 0;
}
