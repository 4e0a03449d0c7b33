#include "profile/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "profile/errors.h"
#include "profile/service.h"
#include "profile/test_util.h"

namespace profile {
namespace {

using testing::minimalConfiguration;

const std::string groupsAndRules =
    "proxy-groups:\n  - {name: g, type: select, proxies: [a]}\nrules:\n  - MATCH,g\n";

std::string withProxies(std::string proxies) {
  return "proxies:\n" + proxies + groupsAndRules;
}

// n levels of nested lists under `deep`.
std::string nested(int n) {
  return std::string(minimalConfiguration) + "deep: " + std::string(n, '[') + std::string(n, ']') +
         "\n";
}

// Each alias doubles the nodes of the one before.
std::string aliasBomb() {
  std::string text = std::string(minimalConfiguration) + "a0: &a0 [x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 30; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text +=
        "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + "]\n";
  }
  return text;
}

// A flow list of one-digit items: one node for every two bytes, beyond the reader's node
// budget in about 4 MB.
std::string overBudget() {
  std::string text = std::string(minimalConfiguration) + "x: [0";
  for (std::uint64_t i = 0; i < base::yamlMaxNodes; ++i) text += ",0";
  return text + "]\n";
}

struct ParseCase {
  std::string name;
  std::string text;
  base::Error expected;  // empty: accepted
};

TEST(Parse, CompletenessAndDisabledMarker) {
  const base::Error incomplete = errors::incompleteConfiguration;
  const base::Error disabled = errors::accountDisabled;
  const std::string marker = "  - {name: ⛔ 账号已停用, type: ss, server: 127.0.0.1, port: 9}\n";
  const std::string node = "  - {name: a, type: ss, server: a.example, port: 443}\n";
  const ParseCase cases[] = {
      {"complete", std::string(minimalConfiguration), {}},
      {"providers instead of proxies",
       "proxies: []\nproxy-providers:\n  p: {type: http, url: 'https://p.example/x'}\n" +
           groupsAndRules,
       {}},
      {"providers and no proxies key",
       "proxy-providers:\n  p: {type: http}\n" + groupsAndRules,
       {}},
      {"empty providers", "proxies: []\nproxy-providers: {}\n" + groupsAndRules, incomplete},
      {"providers as a list", "proxy-providers: [p]\n" + groupsAndRules, incomplete},
      {"proxies as a map", "proxies: {a: 1}\n" + groupsAndRules, incomplete},
      {"no proxies at all", groupsAndRules, incomplete},
      {"no rules", withProxies(node).substr(0, withProxies(node).find("rules:")), incomplete},
      {"empty rules", "proxies:\n" + node + "proxy-groups: [{name: g}]\nrules: []\n", incomplete},
      {"rules as a text", "proxies:\n" + node + "proxy-groups: [{name: g}]\nrules: MATCH\n",
       incomplete},
      {"no groups", "proxies:\n" + node + "rules: ['MATCH,DIRECT']\n", incomplete},
      {"groups as a map", "proxies:\n" + node + "proxy-groups: {g: 1}\nrules: ['MATCH,DIRECT']\n",
       incomplete},
      {"empty input", "", incomplete},
      {"only a comment", "# nothing\n", incomplete},
      {"a list document", "- a\n- b\n", incomplete},
      {"a scalar document", "text\n", incomplete},
      {"two documents",
       std::string(minimalConfiguration) + "---\n" + std::string(minimalConfiguration), incomplete},
      {"syntax error", std::string(minimalConfiguration) + "bad: [unclosed\n", incomplete},
      {"duplicate key", std::string(minimalConfiguration) + "rules: ['MATCH,DIRECT']\n",
       incomplete},
      {"alias bomb", aliasBomb(), incomplete},
      // Well within 8 MiB, but more nodes than the reader holds for one subscription.
      {"more nodes than the reader's budget", overBudget(), incomplete},
      {"nesting too deep", nested(1000), incomplete},
      {"nesting within bounds", nested(100), {}},
      {"disabled marker alone", withProxies(marker), disabled},
      {"disabled marker next to real nodes", withProxies(node + marker + node), disabled},
      {"disabled marker in block form with quotes",
       withProxies("  - name: \"⛔ 账号已停用\"\n    server: '127.0.0.1'\n"), disabled},
      {"disabled marker without groups or rules", "proxies:\n" + marker, disabled},
      {"marker name on another server",
       withProxies("  - {name: ⛔ 账号已停用, server: 127.0.0.2}\n"),
       {}},
      {"marker server under another name",
       withProxies("  - {name: 账号已停用, server: 127.0.0.1}\n"),
       {}},
      {"marker name as a list item, not a map", withProxies("  - ⛔ 账号已停用\n"), {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text);
    if (!c.expected) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected) << got.error().text();
    }
  }
}

// A complete configuration padded with a trailing comment to exactly `size` bytes.
std::string ofSize(std::size_t size) {
  std::string text(minimalConfiguration);
  text += "#";
  text.resize(size - 1, 'x');
  text += "\n";
  return text;
}

TEST(Parse, SizeBoundary) {
  struct Case {
    std::size_t size;
    bool ok;
  } cases[] = {{maxConfigurationSize, true}, {maxConfigurationSize + 1, false}};
  for (const Case& c : cases) {
    std::string text = ofSize(c.size);
    ASSERT_EQ(text.size(), c.size);
    auto got = parse(text);
    EXPECT_EQ(got.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(got.error(), errors::incompleteConfiguration);
    }
  }
}

TEST(Fingerprint, Form) {
  auto got = Fingerprint(minimalConfiguration);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 64u);
  EXPECT_EQ(got->find_first_not_of("0123456789abcdef"), std::string::npos) << *got;
}

TEST(Fingerprint, ParseErrorsPassThrough) {
  EXPECT_EQ(Fingerprint("").error(), errors::incompleteConfiguration);
  EXPECT_EQ(Fingerprint(withProxies("  - {name: ⛔ 账号已停用, server: 127.0.0.1}\n")).error(),
            errors::accountDisabled);
}

// The proxy group carries a key that looks like bookkeeping but is not at the top level.
std::string nestedKey(const std::string& value) {
  return "proxies: [{name: a, type: ss}]\n"
         "proxy-groups: [{name: g, type: select, proxies: [a], x-tidefold-n: " +
         value +
         "}]\n"
         "rules: ['MATCH,g']\n";
}

struct PairCase {
  std::string name;
  std::string a;
  std::string b;
  bool same = false;
};

TEST(Fingerprint, StableUnderFormAndBookkeeping) {
  const std::string a =
      "mode: rule\n"
      "proxies:\n"
      "  - {name: a, type: ss, server: a.example, port: 443, password: '0123'}\n"
      "proxy-groups:\n"
      "  - {name: g, type: select, proxies: [a]}\n"
      "rules:\n"
      "  - DOMAIN,x.example,g\n"
      "  - MATCH,g\n";
  const std::string beforeRules = a.substr(0, a.find("rules:"));
  const PairCase cases[] = {
      {"identical", a, a, true},
      {"keys in another order at every level", a,
       "rules:\n  - DOMAIN,x.example,g\n  - MATCH,g\n"
       "proxy-groups:\n  - {proxies: [a], type: select, name: g}\n"
       "proxies:\n  - {port: 443, password: '0123', server: a.example, type: ss, name: a}\n"
       "mode: rule\n",
       true},
      {"block instead of flow, other quotes, comments and indentation", a,
       "# comment\nmode: \"rule\"\nproxies:\n-   name: 'a'\n    type: ss\n    server: a.example\n"
       "    port: 443\n    password: \"0123\"\nproxy-groups:\n- name: g\n  type: select\n"
       "  proxies:\n  - a\nrules: ['DOMAIN,x.example,g', 'MATCH,g']\n",
       true},
      {"bookkeeping keys added", a,
       a + "x-tidefold-issued: 2024-05-01T08:00:00Z\nx-tidefold-n: 7\n", true},
      {"bookkeeping keys differ", a + "x-tidefold-issued: 2\n", a + "x-tidefold-issued: 1\n", true},
      {"bookkeeping-like key below the top level", nestedKey("1"), nestedKey("2"), false},
      {"key in capitals is no bookkeeping key", a, a + "X-Tidefold-n: 1\n", false},
      {"other value", a, a.substr(0, a.find("MATCH")) + "MATCH,DIRECT\n", false},
      {"rules in another order", a, beforeRules + "rules:\n  - MATCH,g\n  - DOMAIN,x.example,g\n",
       false},
      {"number instead of text", a,
       a.substr(0, a.find("'0123'")) + "0123}\n" + a.substr(a.find("proxy-groups")), false},
      {"extra setting", a, a + "ipv6: false\n", false},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto fa = Fingerprint(c.a);
    auto fb = Fingerprint(c.b);
    ASSERT_TRUE(fa) << fa.error().text();
    ASSERT_TRUE(fb) << fb.error().text();
    EXPECT_EQ(*fa == *fb, c.same);
  }
}

}  // namespace
}  // namespace profile
