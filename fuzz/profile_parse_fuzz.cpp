// Any bytes as a subscription. Checking, fingerprinting and preparing must agree on what they
// refuse; the fingerprint must be deterministic and survive a rewrite of the same tree; every
// prepared configuration must read back as a complete one with the client's own settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/yaml.h"
#include "profile/config.h"
#include "profile/errors.h"
#include "profile/prepare.h"
#include "profile/service.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "profile_parse_fuzz: %s\n", what);
  std::abort();
}

const std::string secret(48, 's');

profile::PrepareOptions windowsOptions(bool tunDisabled) {
  profile::PrepareOptions o;
  o.Platform = "windows";
  o.ControllerPort = 9097;
  o.Secret = secret;
  o.MixedPort = tunDisabled ? 7890 : 0;
  o.TunDisabled = tunDisabled;
  o.CoreLog = true;
  return o;
}

void checkPrepared(const base::SecretBuffer& prepared, bool windows) {
  // The result is itself a complete subscription for the checks. Written in block style it can
  // grow past the size limit, which binds only what the server sends: then it is read back as
  // the YAML map it is, and the checks below still apply.
  auto again = prepared.size() <= profile::maxConfigurationSize
                   ? profile::parse(prepared)
                   : base::parseYamlMap(prepared.view());
  check(again.has_value(), "prepared configuration does not parse as complete");
  const base::YamlNode& root = *again;
  check(root.find("allow-lan") && root.find("allow-lan")->asBool() == false, "allow-lan not false");
  check(root.find("mode") && root.find("mode")->isString("rule"), "mode not rule");
  const base::YamlNode* tun = root.find("tun");
  check(tun && tun->isMap(), "no TUN map");
  for (const char* key : {"port", "socks-port", "listeners", "inbounds", "authentication",
                          "external-ui", "interface-name", "external-controller-tls"})
    check(!root.contains(key), "a removed key survived");
  if (windows) {
    check(root.find("secret") && root.find("secret")->isString(secret), "secret not ours");
    check(root.find("external-controller") &&
              root.find("external-controller")->isString("127.0.0.1:9097"),
          "controller not ours");
    check(tun->find("device") && tun->find("device")->isString("Ferrowind"), "TUN device not ours");
    const base::YamlNode* rules = root.find("rules");
    check(rules && rules->size() >= 4, "rules missing");
    for (std::size_t i = 0; i < profile::serviceHosts.size(); ++i)
      check(rules->items()[i].isString() &&
                rules->items()[i].text().find(profile::serviceHosts[i]) != std::string::npos,
            "direct rules not first");
  } else {
    check(!root.contains("secret") && !root.contains("external-controller"),
          "controller elsewhere");
    check(tun->find("file-descriptor") && tun->find("file-descriptor")->asInt() == 3,
          "descriptor not ours");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);
  auto tree = profile::parse(input);
  auto fingerprint = profile::Fingerprint(input);
  auto prepared = profile::Prepare(input, windowsOptions(false));
  if (!tree) {
    check(!fingerprint && fingerprint.error() == tree.error(), "Fingerprint disagrees with parse");
    check(!prepared && prepared.error() == tree.error(), "Prepare disagrees with parse");
    return 0;
  }
  check(fingerprint.has_value(), "no fingerprint for a parsed configuration");
  check(fingerprint->size() == 64, "fingerprint is not 64 digits");
  check(profile::Fingerprint(input) == fingerprint, "fingerprint not deterministic");

  // The same tree written again, in its own order and style, has the same fingerprint. Block
  // style can make a valid subscription close to the size limit grow past it, and the rewrite is
  // then no subscription at all: only such rewrites are not compared.
  auto rewritten = base::writeYaml(*tree);
  check(rewritten.has_value(), "parsed tree not writable");
  if (rewritten->size() <= profile::maxConfigurationSize)
    check(profile::Fingerprint(*rewritten) == fingerprint, "fingerprint changed by a rewrite");

  if (prepared) {
    checkPrepared(*prepared, true);
  } else {
    check(prepared.error() == profile::errors::incompleteConfiguration, "Prepare failed otherwise");
  }
  if (auto tunOff = profile::Prepare(input, windowsOptions(true))) checkPrepared(*tunOff, true);

  profile::PrepareOptions other;
  other.Platform = "android";
  other.FileDescriptor = 3;
  auto elsewhere = profile::Prepare(input, other);
  check(elsewhere.has_value(), "preparation for other platforms failed");
  checkPrepared(*elsewhere, false);
  return 0;
}
