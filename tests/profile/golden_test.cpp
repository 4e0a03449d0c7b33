// The fingerprint and the prepared configurations of every fixture the project has, pinned to
// the bytes the client produced before a refresh read its subscription only once: the single
// parse must not change what the supervisor compares or what the core runs with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "profile/config.h"
#include "profile/prepare.h"
#include "profile/test_util.h"
#include "proxy_config_gen.h"

namespace profile {
namespace {

// Fixed, because the secret is written into the Windows configuration and a different value would
// change its digest.
const std::string secret(64, 'f');

// One flag moves three options together: true gives mixed port 7890, TUN off and no core log;
// false gives mixed port 0, TUN on and the core log. Two runs therefore cover both settings of
// each. The values are part of what the digests pin, so a change here needs new golden values.
PrepareOptions windowsOptions(bool tunDisabled) {
  PrepareOptions o;
  o.Platform = "windows";
  o.ControllerPort = 9097;
  o.Secret = secret;
  o.MixedPort = tunDisabled ? 7890 : 0;
  o.TunDisabled = tunDisabled;
  o.CoreLog = !tunDisabled;
  return o;
}

// Controller port, secret and mixed port keep their defaults, since this platform gets none of
// them in its output. Descriptor 3 is the lowest one the tests of Prepare accept; 2 is refused
// there.
PrepareOptions androidOptions() {
  PrepareOptions o;
  o.Platform = "android";
  o.FileDescriptor = 3;
  return o;
}

// Proxies as flow maps, groups as block maps with long block lists and rules, every list
// indented under its key, as other providers write their subscriptions.
std::string indentedLists() {
  // The text depends on loop counters alone, without a clock or random numbers, so its digests
  // stay the same from run to run.
  std::string out = "mixed-port: 7890\nallow-lan: false\nmode: rule\nproxies:\n";
  for (int i = 1; i <= 3000; ++i)
    out += "  - {name: \"node " + std::to_string(i) + "\", type: ss, server: 1.2.3." +
           std::to_string(i % 256) + ", port: " + std::to_string(443 + i % 1000) +
           ", cipher: aes-128-gcm, password: abc" + std::to_string(i) + "}\n";
  out += "proxy-groups:\n";
  for (int g = 1; g <= 12; ++g) {
    out += "  - name: group " + std::to_string(g) + "\n    type: select\n    proxies:\n";
    // The result lies between 1 and 3000, so each member names a proxy written above. Group 1
    // starts at node 138, group 12 runs from node 1645 to node 2044, and the 400 members of a
    // group are all different.
    for (int k = 0; k < 400; ++k)
      out += "      - node " + std::to_string((g * 137 + k) % 3000 + 1) + "\n";
  }
  out += "rules:\n";
  for (int r = 1; r <= 5000; ++r)
    out += "  - DOMAIN-SUFFIX,example" + std::to_string(r) + ".com,PROXY\n";
  // MATCH takes whatever no earlier rule took, so it stands last.
  out += "  - MATCH,DIRECT\n";
  return out;
}

// The name is also the key into the golden map, so renaming a fixture file means renaming its
// entry.
struct Fixture {
  std::string name;
  std::string text;
};

// Files from the three directories come first, then the texts made in memory. A file added to one
// of the directories makes the test fail until the golden map has an entry for it.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  for (const char* corpus :
       {"fuzz/corpus/profile_parse", "fuzz/corpus/yaml", "tests/profile/fixtures"}) {
    std::vector<std::filesystem::path> files;
    // This iterator throws when the directory cannot be opened, so a wrong source path fails the
    // test instead of quietly leaving fixtures out.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(FW_SOURCE_DIR) / corpus))
      files.push_back(entry.path());
    // The order of a directory listing is unspecified; sorting gives the printed entries a stable
    // order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // Binary mode keeps the bytes as they are on disk, where text mode on Windows would turn
      // CRLF into LF.
      std::ifstream in(file, std::ios::binary);
      out.push_back({std::string(corpus) + "/" + file.filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
  out.push_back({"minimal", std::string(testing::minimalConfiguration)});
  base::bench::ProxyConfigShape small{200, 4, 50, 300};
  out.push_back({"generated small", base::bench::makeProxyConfig(small)});
  base::bench::ProxyConfigShape medium{2000, 10, 500, 4000};
  out.push_back({"generated medium", base::bench::makeProxyConfig(medium)});
  // As large as subscriptions get; the medium one with CRLF line ends.
  out.push_back({"generated large", base::bench::makeProxyConfig()});
  // Puts a CR before each LF of the medium text. Both texts have the same golden value, which pins
  // that line ends change neither the fingerprint nor the prepared bytes.
  std::string crlf;
  for (char c : base::bench::makeProxyConfig(medium)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  out.push_back({"generated medium crlf", crlf});
  out.push_back({"indented lists", indentedLists()});
  return out;
}

// Gives the value itself or the error message, so a refusal is pinned by its exact text as well.
std::string outcome(const base::Result<std::string>& r) {
  return r ? *r : "error " + std::string(r.error().text());
}
// Only the SHA-256 of a prepared configuration is kept, which keeps the map short. A mismatch
// therefore tells that the output changed, not where.
std::string outcome(const base::Result<base::SecretBuffer>& r) {
  return r ? base::sha256Hex(*r) : "error " + std::string(r.error().text());
}

// Fingerprint, then the digests of the Windows preparation with TUN, without TUN (with a mixed
// port and no core log), and of the preparation for other platforms.
std::string outcomes(std::string_view text) {
  // Each of the four calls starts from the text, so one can fail while the others succeed. The
  // entry of bad_exclusion.yaml shows it: a fingerprint, two errors, then a digest, because the
  // Windows preparation checks the exclusion list and the Android one does not.
  return outcome(Fingerprint(text)) + " " + outcome(Prepare(text, windowsOptions(false))) + " " +
         outcome(Prepare(text, windowsOptions(true))) + " " +
         outcome(Prepare(text, androidOptions()));
}

// The same from one read: the fingerprint from the tree, then the preparations, each handed the
// tree (the second and third read the bytes again, as a fresh start after a reload does).
std::string outcomesOfOneRead(std::string_view text) {
  Subscription s(base::SecretBuffer::copyOf(text));
  if (base::Error e = s.read()) {
    // Without a tree nothing can be prepared. The four separate calls would each report this
    // error, so it is repeated four times to give the same string, as in the entry of
    // disabled.yaml.
    const std::string failed = "error " + std::string(e.text());
    return failed + " " + failed + " " + failed + " " + failed;
  }
  // The fingerprint must be taken before the loop, whose first takeTree hands the tree over.
  std::string out = outcome(Fingerprint(s.tree()));
  // The same order of options as in outcomes, since both strings are compared with one golden
  // value.
  for (const PrepareOptions& o : {windowsOptions(false), windowsOptions(true), androidOptions()}) {
    auto tree = s.takeTree();
    // takeTree can fail as well as Prepare, and both errors are written in the same form.
    out += " " + (tree ? outcome(Prepare(std::move(*tree), o))
                       : "error " + std::string(tree.error().text()));
  }
  return out;
}

// The ntp fixture's prepared digests are the ones after `ntp.write-to-system` was turned off;
// its fingerprint is unchanged.
const std::map<std::string, std::string> golden = {
    {"fuzz/corpus/profile_parse/bad_exclusion.yaml",
     "29e4253935494cff0b953eed4346a4f0640cebd3f34e566782504fe725f683ef error 订阅未返回完整的 "
     "Mihomo 配置 error 订阅未返回完整的 Mihomo 配置 "
     "ba73cf82f26ccf912dff448962d902e73657d05787ba4d62f6d7a87ff5c3cea1"},
    {"fuzz/corpus/profile_parse/disabled.yaml",
     "error 订阅账号已停用 error 订阅账号已停用 error 订阅账号已停用 error 订阅账号已停用"},
    {"fuzz/corpus/profile_parse/hostile.yaml",
     "9a7684353a4c72f0aced24892f83402b680b431e8830ffabf2880e3a4f7e4f8a "
     "95a01170ac6626e531b86bd1fe477a818e8e92520490fc7983712875c914cae5 "
     "26912a1ec0bcad54bf303b45c9e6db60d7cfe0509994efb3b0a55193298fa02e "
     "1d546d83437e95a4e35306a9aa11768eec97ad79f0621e4e9a577cf66d8d3948"},
    {"fuzz/corpus/profile_parse/merge.yaml",
     "68e33fc4f91f18b8e9c22d8e7e4cb84f11bf8759ccf3ef68dc7193867fd1c674 "
     "f29a021afc3aca89e225f3b93415cc887ef615ba79a5d318b2852483e8bbb24e "
     "28f56350d456cea210dee1b0094b1207167e8afe8ba4fa8de730b3e8ad7ab5f4 "
     "19990947ef8a54d7240c96db4339e5e5a707e455bc73d12839a2e6b404c1abcd"},
    {"fuzz/corpus/profile_parse/minimal.yaml",
     "77d738bad3a68144cc6c10bcdaf2b6bece5bdc4fae3e80c17714d9bb78d1b4ec "
     "e3f8c49924ab20ad78b74591d67328cfe5fb5b94f40d2012629004919a473c32 "
     "aed82066bc728655c83bc67548f4e21d044ab49174f9390e374fe7bbf5df3299 "
     "74fcdcf2263124e5d05cd5f63c53bb01d4dedfd76a84842995763b155b32cc5c"},
    {"fuzz/corpus/profile_parse/providers.yaml",
     "2640d572485dbdc42f4706825f9334d490c041cb13e858243c9afd7944e92d7e "
     "bae4ea49711c92535d1166fa18492d2793b650bd37b80a65d6026b2d77a90662 "
     "ddb9fd7fec1c9817d0cecd4c3deaf0690313d5f6407f2f53c58a7f3d8ea07984 "
     "f36badb67be0b443d267aa41b3d25be88a482244fc53827a0116eacc44400c08"},
    {"fuzz/corpus/yaml/aliases.yaml",
     "error 订阅未返回完整的 Mihomo 配置 error 订阅未返回完整的 Mihomo 配置 error 订阅未返回完整的 "
     "Mihomo 配置 error 订阅未返回完整的 Mihomo 配置"},
    {"fuzz/corpus/yaml/nesting.yaml",
     "error 订阅未返回完整的 Mihomo 配置 error 订阅未返回完整的 Mihomo 配置 error 订阅未返回完整的 "
     "Mihomo 配置 error 订阅未返回完整的 Mihomo 配置"},
    {"fuzz/corpus/yaml/scalars.yaml",
     "error 订阅未返回完整的 Mihomo 配置 error 订阅未返回完整的 Mihomo 配置 error 订阅未返回完整的 "
     "Mihomo 配置 error 订阅未返回完整的 Mihomo 配置"},
    {"fuzz/corpus/yaml/subscription.yaml",
     "d8f043039bd97bf189e4231a2d4bc3dd62b8177e670c75b9ae1e4d51fc7e6780 "
     "53251550dbfb4bec4d306f55e94dd5718a403bd839999ddcf6a9960be4d5cac2 "
     "5bf07fc7db0684b136fe091606f472a2db50bd60cc739250c8db49a02a8ca039 "
     "feca495a2be2c02d715e06062656d31f8d7c42c5c555cc29b56f229651b7d281"},
    {"fuzz/corpus/yaml/two_documents.yaml",
     "error 订阅未返回完整的 Mihomo 配置 error 订阅未返回完整的 Mihomo 配置 error 订阅未返回完整的 "
     "Mihomo 配置 error 订阅未返回完整的 Mihomo 配置"},
    {"tests/profile/fixtures/ntp.yaml",
     "3d0e186eacd5b7dfbe700481dd0dbe15c22d253f5062e8d7cb084727e77a8bd2 "
     "cff1168ae5f5ca3e351be6cf3794b9838a37b2b355c1c5ec923a23a868a8d291 "
     "e1d0a4781d9883c8458ba3086645c701290ca79efeabf5fa5483de59e8270cf4 "
     "ee0885d7b91f7ee3a6d12ef96ef0733ec01010011cbd3fe8b133030091d5e7fe"},
    {"tests/profile/fixtures/top_level_keys.yaml",
     "a8da1ac3ab359c66102526726b877218d6241cccf56dd8db35ef37d1b67a1e68 "
     "d9f003c1f25d1ee48727c921b825aa6c0b31ef4ad3b6d23ba4034bf7ca502749 "
     "add50bf3f1b02e96de96b6a6043daa8a474547565b7ec454ece357b9be310475 "
     "486e6c30b3af5da362e54eb4003a7b9061c45686c26c487a29a33fd3045a3dbc"},
    {"minimal",
     "77d738bad3a68144cc6c10bcdaf2b6bece5bdc4fae3e80c17714d9bb78d1b4ec "
     "e3f8c49924ab20ad78b74591d67328cfe5fb5b94f40d2012629004919a473c32 "
     "aed82066bc728655c83bc67548f4e21d044ab49174f9390e374fe7bbf5df3299 "
     "74fcdcf2263124e5d05cd5f63c53bb01d4dedfd76a84842995763b155b32cc5c"},
    {"generated small",
     "5e5bdfb982dfab2d73ddd2cfab0c2a61bce6f09d392470a6611efacdfed05f95 "
     "5ef4b685264e903f6aa1c63e08b51546038cf999001f64f8a4c93725fc823e48 "
     "19f97a06b26db74b0924ce30dfe33b8dcfe8ee0178a9922cfa9d048693cb17ed "
     "7be555095e58aaae182de95d025a3dd4397777c87a0178f19b4bd2147072ef27"},
    {"generated medium",
     "d9bb942b2fe99fff660200c065e788720e6c72161c950bafed7dc25f395ccd17 "
     "7726c6957cfa2920f6dcfb60e59c63629a7fd21a7007609b7cd8456a01f71c08 "
     "a54d05778b2f6d6e1a5b1629c265e0f4f610f8fc9e94366a8bb7d88b16950499 "
     "4ebcfff3c6d9360fbf88fa22f2f9d0f71211902cdc416bfef3247539b31ff8e2"},
    {"generated large",
     "e6502a3b8a2a3fb59a3c2637a2f7963a67edc4d05ca9700bbeffeb3299622611 "
     "430e8abeca190e20945ec74162549bb2dfb70072d4758902b42de1fcad87461d "
     "a4d2be2477d67f01b54bbccc03a4f16b3029a9fa1b09108b0c1ed60dbadcce3d "
     "66cb976300137225d7478fe3608bec452926a178d16dc3ddcda387824dc24e79"},
    {"generated medium crlf",
     "d9bb942b2fe99fff660200c065e788720e6c72161c950bafed7dc25f395ccd17 "
     "7726c6957cfa2920f6dcfb60e59c63629a7fd21a7007609b7cd8456a01f71c08 "
     "a54d05778b2f6d6e1a5b1629c265e0f4f610f8fc9e94366a8bb7d88b16950499 "
     "4ebcfff3c6d9360fbf88fa22f2f9d0f71211902cdc416bfef3247539b31ff8e2"},
    {"indented lists",
     "9631c3a45b0a4ba700661c91f5e7a1f38d43c45376f519b13b04583233c50dce "
     "1afd7b72d50fd94745fc080fe9c4163714ae94433b9b6bbec886ded2da7d22a4 "
     "aa3347f7e44504ae910fd9acb1068451eb071bb105932b2776db1d388ea2bb7f "
     "3b2ca3a84d55097e00c520fd298f2cbffea17b3f9f3de626ef583eabdd6f253c"},
};

TEST(Golden, EveryFixtureKeepsItsFingerprintAndPreparedConfiguration) {
  // When the variable is set, whatever its value, the test prints entries and compares nothing, so
  // a passing run in that mode says nothing about the digests.
  const bool print = std::getenv("FW_PRINT_GOLDEN") != nullptr;
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string got = outcomes(f.text);
    // The output has the form of a map entry, with all four fields in one string, so it can be
    // pasted above and wrapped there.
    if (print) std::cout << "    {\"" << f.name << "\",\n     \"" << got << "\"},\n";
    auto want = golden.find(f.name);
    // Stands before the assertions so that a fixture with no entry yet can be printed too.
    if (print) continue;
    // Guards the dereferences below. It leaves the whole test, so the fixtures after the first one
    // without an entry are not compared in that run.
    ASSERT_NE(want, golden.end()) << "no golden value for " << f.name;
    EXPECT_EQ(got, want->second);
    // Both ways of reading are held to the same pinned value, not merely to each other, so they
    // cannot drift together.
    EXPECT_EQ(outcomesOfOneRead(f.text), want->second) << "from one read";
  }
}

}  // namespace
}  // namespace profile
