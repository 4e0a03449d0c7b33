/*
 * Checks what Prepare makes of a subscription on each platform: which settings it removes,
 * replaces or passes through, and which options and texts it refuses. Many tests go through the
 * helper prepared, which reads the output back as YAML, so they compare nodes and do not depend on
 * how the output is laid out. The text hostile gives unwanted values to many settings at once and
 * serves several tests. Tables with values on both sides of each limit cover the options, and the
 * last tests cover errors of the subscription and the types of its scalars.
 */
#include "profile/prepare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/yaml.h"
#include "profile/errors.h"
#include "profile/service.h"
#include "profile/test_util.h"

namespace profile {
namespace {

using base::YamlNode;
using testing::minimalConfiguration;

// 64 bytes lie well inside the accepted 32 to 128, so tests about other options do not fail over
// the secret.
const std::string secret(64, 'f');

// Options that Prepare accepts, with TUN on and no mixed port. Each test changes its own copy, so
// a refusal can be put down to the field it changed.
PrepareOptions windowsOptions() {
  PrepareOptions o;
  o.Platform = "windows";
  o.ControllerPort = 9097;
  o.Secret = secret;
  o.CoreLog = true;
  return o;
}

// Sets only what this platform needs. The 42 comes back as file-descriptor in the expected TUN
// section.
PrepareOptions androidOptions() {
  PrepareOptions o;
  o.Platform = "android";
  o.FileDescriptor = 42;
  return o;
}

// Every setting the preparation removes or replaces, with hostile values.
const std::string hostile =
    "port: 7890\n"
    "socks-port: 7891\n"
    "redir-port: 7892\n"
    "tproxy-port: 7893\n"
    "mixed-port: 7894\n"
    "listeners: [{name: in, type: mixed, port: 1080, listen: 0.0.0.0}]\n"
    "inbounds: [socks://0.0.0.0:1081]\n"
    "allow-lan: true\n"
    "bind-address: '*'\n"
    "lan-allowed-ips: [0.0.0.0/0]\n"
    "lan-disallowed-ips: [192.168.0.3/32]\n"
    "authentication: ['user:pass']\n"
    "skip-auth-prefixes: [127.0.0.1/8]\n"
    "external-controller: 0.0.0.0:9090\n"
    "external-controller-tls: 0.0.0.0:9443\n"
    "external-controller-unix: mihomo.sock\n"
    "external-controller-pipe: \\\\.\\pipe\\mihomo\n"
    "external-controller-cors: {allow-origins: ['*']}\n"
    "external-ui: ui\n"
    "external-ui-url: https://ui.example/ui.zip\n"
    "external-ui-name: xd\n"
    "external-doh-server: /dns-query\n"
    "secret: theirs\n"
    "interface-name: eth0\n"
    "routing-mark: 6666\n"
    "iptables: {enable: true}\n"
    "ebpf: {redirect-to-tun: [eth0]}\n"
    "mode: global\n"
    "log-level: debug\n"
    "profile: {store-selected: true, store-fake-ip: true, extra: 1}\n"
    "ipv6: true\n"
    "dns:\n  enable: true\n  listen: 0.0.0.0:53\n  enhanced-mode: fake-ip\n  nameserver: "
    "[223.5.5.5]\n"
    "tun:\n  enable: false\n  stack: system\n  device: utun9\n  dns-hijack: [8.8.8.8:53]\n"
    "  mtu: 9000\n  auto-route: false\n  strict-route: false\n  gso: true\n"
    "  route-exclude-address: [192.168.0.0/16, 'fc00::/7']\n" +
    std::string(minimalConfiguration);

// Prepares the text and parses the result. ASSERT cannot be used in a function that returns a
// value, so a failure is recorded with EXPECT and a default node is returned; by the time the
// caller looks into that node, the test has already failed.
YamlNode prepared(std::string_view text, const PrepareOptions& options) {
  auto out = Prepare(text, options);
  // The message after << is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(out) << out.error().text();
  if (!out) return {};
  auto tree = base::parseYamlMap(out->view());
  EXPECT_TRUE(tree) << tree.error().text();
  return tree ? std::move(*tree) : YamlNode();
}

// Takes the list by value so that the strings can be moved into the nodes.
YamlNode strings(std::vector<std::string> items) {
  YamlNode list = YamlNode::sequence();
  for (auto& s : items) list.push(YamlNode::string(std::move(s)));
  return list;
}

// One rule for each service host, in the order of serviceHosts. For host h and port p it reads
// AND,((DOMAIN,h),(DST-PORT,p)),DIRECT; both conditions must hold, so traffic to the same host on
// another port still follows the subscription's rules.
std::vector<std::string> directRules() {
  std::vector<std::string> rules;
  for (std::string_view host : serviceHosts)
    rules.push_back("AND,((DOMAIN," + std::string(host) + "),(DST-PORT," +
                    std::to_string(servicePort) + ")),DIRECT");
  return rules;
}

TEST(Prepare, RemovesListenersAndControllerOnEveryPlatform) {
  // Each of these keys is set in hostile, so its absence is the work of Prepare. The keys
  // mixed-port, bind-address, external-controller and secret are not in the list because the
  // Windows preparation can write its own values for them; a later test checks those.
  const char* removed[] = {"port",
                           "socks-port",
                           "redir-port",
                           "tproxy-port",
                           "listeners",
                           "inbounds",
                           "lan-allowed-ips",
                           "lan-disallowed-ips",
                           "authentication",
                           "skip-auth-prefixes",
                           "external-controller-tls",
                           "external-controller-unix",
                           "external-controller-pipe",
                           "external-controller-cors",
                           "external-ui",
                           "external-ui-url",
                           "external-ui-name",
                           "external-doh-server",
                           "interface-name",
                           "routing-mark",
                           "iptables",
                           "ebpf"};
  for (const PrepareOptions& options : {windowsOptions(), androidOptions()}) {
    SCOPED_TRACE(options.Platform);
    YamlNode root = prepared(hostile, options);
    for (const char* key : removed) EXPECT_FALSE(root.contains(key)) << key;
    // These two are replaced rather than removed: hostile asks for global mode and for access from
    // the LAN.
    EXPECT_EQ(*root.find("mode"), YamlNode::string("rule"));
    EXPECT_EQ(*root.find("allow-lan"), YamlNode::boolean(false));
    // The section is compared as a whole, so the key extra that hostile adds must be gone too,
    // besides both flags being false.
    YamlNode profile = YamlNode::map();
    profile.set("store-selected", YamlNode::boolean(false));
    profile.set("store-fake-ip", YamlNode::boolean(false));
    EXPECT_EQ(*root.find("profile"), profile);
    // Only the DNS listener goes; the rest of DNS and other settings pass through.
    const YamlNode& dns = *root.find("dns");
    EXPECT_FALSE(dns.contains("listen"));
    EXPECT_EQ(dns.find("enhanced-mode")->text(), "fake-ip");
    EXPECT_EQ(*dns.find("nameserver"), strings({"223.5.5.5"}));
    EXPECT_EQ(*root.find("ipv6"), YamlNode::boolean(true));
  }
}

// The elevated core must not set the system clock for a subscription: its NTP client may run,
// but never writes the time to the system.
TEST(Prepare, NtpNeverWritesTheSystemClock) {
  const std::string base = std::string(minimalConfiguration);
  // The setting ends up false however it was asked for: in block style, in flow style under a
  // quoted key, or through a merge key. It is added when the section does not mention it, but no
  // section is created where the subscription has none.
  struct Case {
    std::string name;
    std::string ntp;       // the subscription's ntp section
    std::string expected;  // the prepared ntp as YAML, or empty for none
  } cases[] = {
      {"asked for",
       "ntp:\n  enable: true\n  write-to-system: true\n  server: time.example\n  port: 123\n",
       "{enable: true, write-to-system: false, server: time.example, port: 123}"},
      {"asked for in flow style with a quoted key", "ntp: {'write-to-system': yes, enable: true}\n",
       "{write-to-system: false, enable: true}"},
      {"asked for through a merge key",
       "defaults: &d {write-to-system: true, interval: 30}\nntp: {<<: *d, enable: true}\n",
       "{enable: true, write-to-system: false, interval: 30}"},
      {"not mentioned", "ntp: {enable: true, server: time.example}\n",
       "{enable: true, server: time.example, write-to-system: false}"},
      {"no ntp section", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const PrepareOptions& options : {windowsOptions(), androidOptions()}) {
      // The ntp text goes in front of the minimal configuration, which has no ntp section of its
      // own, as the last row shows.
      YamlNode root = prepared(c.ntp + base, options);
      if (c.expected.empty()) {
        EXPECT_FALSE(root.contains("ntp"));
        continue;
      }
      // find gives a null pointer for a missing key, so the test stops here before the
      // dereferences below.
      ASSERT_TRUE(root.find("ntp"));
      auto want = base::parseYaml(c.expected);
      ASSERT_TRUE(want);
      // Comparing the whole section shows that the other settings survive, such as the interval of
      // 30 that arrives only through the merge key.
      EXPECT_EQ(*root.find("ntp"), *want);
      // Checked apart from the row's expected text, so that a slip in the table cannot let true
      // pass.
      EXPECT_EQ(root.find("ntp")->find("write-to-system")->asBool(), false);
    }
  }
}

TEST(Prepare, WindowsControllerAndMixedPort) {
  PrepareOptions options = windowsOptions();
  YamlNode root = prepared(hostile, options);
  EXPECT_EQ(root.find("external-controller")->text(), "127.0.0.1:9097");
  EXPECT_EQ(*root.find("secret"), YamlNode::string(secret));
  // No mixed port was asked for, so the subscription's 7894 goes without a replacement, and the
  // bind address goes with it.
  EXPECT_FALSE(root.contains("mixed-port"));
  EXPECT_FALSE(root.contains("bind-address"));

  // With a port in the options both keys return, but with the option's port in place of 7894 and
  // loopback in place of '*'.
  options.MixedPort = 7899;
  root = prepared(hostile, options);
  EXPECT_EQ(*root.find("mixed-port"), YamlNode::integer(7899));
  EXPECT_EQ(*root.find("bind-address"), YamlNode::string("127.0.0.1"));

  // Without the controller on other platforms.
  root = prepared(hostile, androidOptions());
  EXPECT_FALSE(root.contains("external-controller"));
  EXPECT_FALSE(root.contains("secret"));
  EXPECT_FALSE(root.contains("mixed-port"));
  EXPECT_FALSE(root.contains("bind-address"));
}

TEST(Prepare, SecretThatLooksLikeANumberStaysText) {
  // Forty digits are a valid secret, but written without quotes they would read back as a number.
  // The comparison with a string node catches that loss of type.
  const std::string digits(40, '7');
  PrepareOptions options = windowsOptions();
  options.Secret = digits;
  EXPECT_EQ(*prepared(minimalConfiguration, options).find("secret"), YamlNode::string(digits));
}

TEST(Prepare, DirectRulesComeFirst) {
  YamlNode root = prepared(
      "proxies: [{name: a, type: ss}]\nproxy-groups: [{name: g, type: select, proxies: [a]}]\n"
      "rules: ['DOMAIN,x.example,g', 'IP-CIDR,10.0.0.0/8,DIRECT', 'MATCH,g']\n",
      windowsOptions());
  // The core takes the first rule that matches, so the direct rules have an effect only ahead of
  // the subscription's own. Three own rules are used so that their order is checked too.
  std::vector<std::string> expected = directRules();
  for (const char* own : {"DOMAIN,x.example,g", "IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,g"})
    expected.emplace_back(own);
  EXPECT_EQ(*root.find("rules"), strings(expected));

  // Other platforms keep the subscription's rules as they are.
  EXPECT_EQ(*prepared(minimalConfiguration, androidOptions()).find("rules"),
            strings({"MATCH,select"}));
}

TEST(Prepare, LogLevel) {
  // hostile asks for debug, which must not come through: CoreLog alone decides between info and
  // silent.
  for (bool coreLog : {true, false}) {
    PrepareOptions options = windowsOptions();
    options.CoreLog = coreLog;
    EXPECT_EQ(*prepared(hostile, options).find("log-level"),
              YamlNode::string(coreLog ? "info" : "silent"));
  }
}

// Builds an expected section from key and value pairs. The entries of an initializer_list are
// const, so the values are copied into the map and not moved.
YamlNode map(std::initializer_list<std::pair<const char*, YamlNode>> entries) {
  YamlNode m = YamlNode::map();
  for (const auto& [k, v] : entries) m.set(k, v);
  return m;
}

TEST(Prepare, TunSection) {
  const YamlNode hijack = strings({"any:53", "tcp://any:53"});
  // Prepare writes a section of its own and does not merge in the subscription's. Of the values in
  // hostile, only route-exclude-address comes through, and only on Windows; its stack, device, mtu
  // of 9000 and gso are gone.
  struct Case {
    std::string name;
    PrepareOptions options;
    std::string subscription;
    YamlNode tun;
  };
  // Disabling TUN does not drop the section. It is still written, with enable and the settings for
  // routes and interface detection turned off.
  PrepareOptions tunOff = windowsOptions();
  tunOff.TunDisabled = true;
  const std::string noTun(minimalConfiguration);
  const Case cases[] = {
      {"windows, subscription's own section replaced", windowsOptions(), hostile,
       map({{"enable", YamlNode::boolean(true)},
            {"stack", YamlNode::string("mixed")},
            {"device", YamlNode::string("Ferrowind")},
            {"auto-route", YamlNode::boolean(true)},
            {"auto-detect-interface", YamlNode::boolean(true)},
            {"strict-route", YamlNode::boolean(true)},
            {"auto-redirect", YamlNode::boolean(false)},
            {"dns-hijack", hijack},
            {"mtu", YamlNode::integer(1500)},
            {"route-exclude-address", strings({"192.168.0.0/16", "fc00::/7"})}})},
      {"windows with TUN disabled, no section of its own", tunOff, noTun,
       map({{"enable", YamlNode::boolean(false)},
            {"stack", YamlNode::string("mixed")},
            {"device", YamlNode::string("Ferrowind")},
            {"auto-route", YamlNode::boolean(false)},
            {"auto-detect-interface", YamlNode::boolean(false)},
            {"strict-route", YamlNode::boolean(false)},
            {"auto-redirect", YamlNode::boolean(false)},
            {"dns-hijack", hijack},
            {"mtu", YamlNode::integer(1500)}})},
      {"other platform", androidOptions(), hostile,
       map({{"enable", YamlNode::boolean(true)},
            {"stack", YamlNode::string("gvisor")},
            {"auto-route", YamlNode::boolean(false)},
            {"auto-detect-interface", YamlNode::boolean(false)},
            {"auto-redirect", YamlNode::boolean(false)},
            {"dns-hijack", hijack},
            {"mtu", YamlNode::integer(1500)},
            {"inet6-address", strings({"fdfe:dcba:9876::1/126"})},
            {"file-descriptor", YamlNode::integer(42)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YamlNode root = prepared(c.subscription, c.options);
    ASSERT_TRUE(root.contains("tun"));
    // Compares the complete section, so a leftover key fails the test just as a missing one does.
    EXPECT_EQ(*root.find("tun"), c.tun);
  }
}

// The value goes into the YAML as written, so a row can hold a list, a map or plain text. The
// section is appended to the minimal configuration, which therefore has to end with a line break.
std::string withExclusions(const std::string& value) {
  return std::string(minimalConfiguration) + "tun:\n  route-exclude-address: " + value + "\n";
}

TEST(Prepare, RouteExclusions) {
  struct Case {
    std::string name;
    std::string value;
    // The list written, "" for none, or "error".
    std::string expected;
  } cases[] = {
      {"IPv4 and IPv6 ranges", "[10.0.0.0/8, 'fd00::/8', 192.168.1.7/32]",
       "10.0.0.0/8,fd00::/8,192.168.1.7/32"},
      {"prefix with host bits kept as written", "[10.1.2.3/8]", "10.1.2.3/8"},
      {"empty list dropped", "[]", ""},
      {"map dropped", "{a: 10.0.0.0/8}", ""},
      {"text dropped", "10.0.0.0/8", ""},
      {"IPv4 length 0", "[10.0.0.0/8, 0.0.0.0/0]", "error"},
      {"IPv6 length 0", "['::/0']", "error"},
      {"bare address", "[10.0.0.1]", "error"},
      {"number", "[10.0.0.0/8, 5]", "error"},
      {"length beyond the family", "[10.0.0.0/33]", "error"},
      {"zone", "['fe80::1%eth0/64']", "error"},
      {"nested list", "[[10.0.0.0/8]]", "error"},
      {"null item", "[~]", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly and not through prepared, which would record the expected refusals as
    // failures.
    auto out = Prepare(withExclusions(c.value), windowsOptions());
    if (c.expected == "error") {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), errors::incompleteConfiguration);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    auto tree = base::parseYamlMap(out->view());
    ASSERT_TRUE(tree);
    // The Windows preparation writes a tun section in any case, so only the list inside it can be
    // missing, and then the pointer is null.
    const YamlNode* list = tree->find("tun")->find("route-exclude-address");
    if (c.expected.empty()) {
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    std::vector<std::string> items;
    for (std::string_view s = c.expected; !s.empty();) {
      auto comma = s.find(',');
      items.emplace_back(s.substr(0, comma));
      s = comma == std::string_view::npos ? "" : s.substr(comma + 1);
    }
    EXPECT_EQ(*list, strings(items));
  }
  // Other platforms take no exclusion list and so do not check it.
  EXPECT_TRUE(Prepare(withExclusions("[0.0.0.0/0]"), androidOptions()));
}

TEST(Prepare, RefusedOptions) {
  struct Case {
    std::string name;
    PrepareOptions options;
  };
  // Starts from options that are accepted and applies one change, so the refusal can come only
  // from that change.
  auto win = [](auto change) {
    PrepareOptions o = windowsOptions();
    change(o);
    return o;
  };
  // The same on the Android options, for the descriptor and for the settings that only Windows
  // takes.
  auto other = [](auto change) {
    PrepareOptions o = androidOptions();
    change(o);
    return o;
  };
  // The three secrets with a control character are 41, 41 and 42 bytes long, inside the accepted
  // range, so it is the character that gets them refused. The NUL is added by count because a "\0"
  // literal would append nothing. Being static, the strings can be used in the lambdas without a
  // capture.
  static const std::string s31(31, 'a'), s129(129, 'a'),
      withLf = std::string(40, 'a') + "\n", withCr = std::string(40, 'a') + "\r",
      withNul = std::string(40, 'a') + std::string(1, '\0') + "a";
  // The numbers lie just outside the limits: 31 and 129 for the secret, 1023 and 65536 for the
  // ports, 2 for the descriptor. A mixed port of 0 is missing because it stands for no mixed port
  // and is accepted.
  const Case cases[] = {
      {"unknown platform", win([](auto& o) { o.Platform = "linux"; })},
      {"platform in capitals", win([](auto& o) { o.Platform = "Windows"; })},
      {"no platform", win([](auto& o) { o.Platform = ""; })},
      {"controller port 1023", win([](auto& o) { o.ControllerPort = 1023; })},
      {"controller port 65536", win([](auto& o) { o.ControllerPort = 65536; })},
      {"controller port 0", win([](auto& o) { o.ControllerPort = 0; })},
      {"secret of 31 bytes", win([](auto& o) { o.Secret = s31; })},
      {"secret of 129 bytes", win([](auto& o) { o.Secret = s129; })},
      {"secret with a line feed", win([](auto& o) { o.Secret = withLf; })},
      {"secret with a carriage return", win([](auto& o) { o.Secret = withCr; })},
      {"secret with a NUL", win([](auto& o) { o.Secret = withNul; })},
      {"mixed port 1023", win([](auto& o) { o.MixedPort = 1023; })},
      {"mixed port 65536", win([](auto& o) { o.MixedPort = 65536; })},
      {"mixed port negative", win([](auto& o) { o.MixedPort = -1; })},
      {"mixed port equal to the controller", win([](auto& o) { o.MixedPort = o.ControllerPort; })},
      {"descriptor 2", other([](auto& o) { o.FileDescriptor = 2; })},
      {"descriptor 0", other([](auto& o) { o.FileDescriptor = 0; })},
      {"mixed port elsewhere", other([](auto& o) { o.MixedPort = 7890; })},
      {"TUN disabled elsewhere", other([](auto& o) { o.TunDisabled = true; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Prepare(minimalConfiguration, c.options);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), errors::invalidParameters);
  }
}

TEST(Prepare, AcceptedBounds) {
  static const std::string s32(32, 'a'), s128(128, 'a');
  auto win = [](auto change) {
    PrepareOptions o = windowsOptions();
    change(o);
    return o;
  };
  // The values just inside the limits that RefusedOptions tests from outside: a secret of 32 to
  // 128 bytes, ports from 1024 to 65535 and descriptors from 3.
  const PrepareOptions cases[] = {
      win([](auto& o) { o.Secret = s32; }),
      win([](auto& o) { o.Secret = s128; }),
      win([](auto& o) { o.ControllerPort = 1024; }),
      win([](auto& o) {
        // Puts both ends of the port range into one row, which works because the two ports only
        // have to differ.
        o.ControllerPort = 65535;
        o.MixedPort = 1024;
      }),
      win([](auto& o) { o.MixedPort = 65535; }),
      [] {
        PrepareOptions o = androidOptions();
        o.FileDescriptor = 3;
        return o;
      }(),
      [] {
        PrepareOptions o = androidOptions();
        // This platform and the next take the same options as Android; only the name changes.
        o.Platform = "ios";
        return o;
      }(),
      [] {
        PrepareOptions o = androidOptions();
        o.Platform = "openwrt";
        return o;
      }(),
  };
  for (const PrepareOptions& o : cases) {
    auto out = Prepare(minimalConfiguration, o);
    EXPECT_TRUE(out) << o.Platform << " " << o.ControllerPort << " " << o.Secret.size();
  }
}

TEST(Prepare, SubscriptionErrorsPassThrough) {
  // This text parses, but it has no proxy groups and no rules, so it counts as incomplete.
  EXPECT_EQ(Prepare("proxies: []\n", windowsOptions()).error(), errors::incompleteConfiguration);
  // All three sections are present here, so the text is not refused as incomplete; its single
  // proxy, whose name says that the account is disabled, leads to the other error.
  EXPECT_EQ(Prepare("proxies: [{name: ⛔ 账号已停用, server: 127.0.0.1}]\nproxy-groups: [g]\n"
                    "rules: ['MATCH,DIRECT']\n",
                    windowsOptions())
                .error(),
            errors::accountDisabled);
  // The platform is checked before the subscription.
  PrepareOptions bad = windowsOptions();
  bad.Platform = "linux";
  // An empty text would give incompleteConfiguration on its own, so the error tells which check
  // ran first.
  EXPECT_EQ(Prepare("", bad).error(), errors::invalidParameters);
}

TEST(Prepare, ScalarsKeepTheirMeaning) {
  // One proxy carries the scalars whose type could get lost between reading and writing: quoted
  // digits, bare digits with a leading zero, yes and null.
  YamlNode root = prepared(
      "proxies: [{name: a, type: ss, password: '0123', port: 0123, udp: yes, plugin: null}]\n"
      "proxy-groups: [{name: g, proxies: [a]}]\nrules: ['MATCH,g']\n",
      windowsOptions());
  const YamlNode& proxy = root.find("proxies")->items()[0];
  // The quotes make this text. Written back without them it would return as an integer, as the
  // port does.
  EXPECT_EQ(*proxy.find("password"), YamlNode::string("0123"));
  EXPECT_TRUE(proxy.find("port")->isInt());
  // The integer keeps its spelling; written from its numeric value it would lose the leading zero.
  EXPECT_EQ(proxy.find("port")->text(), "0123");
  EXPECT_TRUE(proxy.find("udp")->isString());  // YAML 1.2: "yes" is text
  EXPECT_TRUE(proxy.find("plugin")->isNull());
}

}  // namespace
}  // namespace profile
