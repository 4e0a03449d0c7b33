#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace base {
namespace {

TEST(ParseAddr, CanonicalText) {
  struct Case {
    std::string_view in;
    int bits;
    std::string_view text;
  };
  const Case cases[] = {
      {"0.0.0.0", 32, "0.0.0.0"},
      {"192.168.140.255", 32, "192.168.140.255"},
      {"::", 128, "::"},
      {"::1", 128, "::1"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:626b:430b", 128, "fd7a:115c:a1e0:ab12:4843:cd96:626b:430b"},
      {"fd7a:115c::626b:430b", 128, "fd7a:115c::626b:430b"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:0:0", 128, "fd7a:115c:a1e0:ab12:4843:cd96::"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:0000:0000", 128, "fd7a:115c:a1e0:ab12:4843:cd96::"},
      {"0:0:0:0:0:0:0:1", 128, "::1"},
      {"FD9E:1A04:F01D::1", 128, "fd9e:1a04:f01d::1"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", 128, "2001:db8::ff00:42:8329"},
      {"2001:db8:0:0:1:0:0:1", 128, "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:0:0:1:0:0", 128, "2001:db8::1:0:0"},       // the longest run
      {"2001:db8:0:1:1:1:1:1", 128, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:0:0:0:0:0", 128, "1::"},
      {"::ffff:192.168.140.255", 128, "::ffff:192.168.140.255"},
      {"::ffff:c0a8:8cff", 128, "::ffff:192.168.140.255"},
      {"0:0:0:0:0:ffff:1.2.3.4", 128, "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", 128, "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", 128, "::102:304"},
      {"fe80::1%eth0", 128, "fe80::1%eth0"},
      {"fe80::1%Ethernet 2", 128, "fe80::1%Ethernet 2"},
      {"fe80::1%eth0%x", 128, "fe80::1%eth0%x"},  // the zone is everything after the first %
      {"::ffff:1.2.3.4%eth0", 128, "::ffff:1.2.3.4%eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = parseAddr(c.in);
    ASSERT_TRUE(ip) << ip.error().text();
    EXPECT_EQ(ip->bitLen(), c.bits);
    EXPECT_EQ(ip->toString(), c.text);
    auto again = parseAddr(ip->toString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ip);
  }
}

TEST(ParseAddr, RefusesMalformedText) {
  const std::string_view cases[] = {
      "",
      "bad",
      "1234",
      "1a.2.3.4",
      "0300.0250.0214.0377",  // octal-looking octets
      "192.168.0.01",         // leading zero
      "0xc0.0xa8.0x8c.0xff",
      "192.168.140",
      "192.168.140.255.1",
      "192.168.300.1",
      "1.2.3.",
      ".1.2.3",
      "1..2.3",
      "192.168.140.255/24",
      "1.2.3.4%eth0",  // IPv4 takes no zone
      "192.168.1.1:80",
      " 1.2.3.4",
      "fe80::1%",  // empty zone
      "%eth0",
      "2001:db8::1::1",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "ffff1::",
      ":1:2::3",
      "1:2:3:4:5:6:7:",
      "fe80:1?:1",
      "::ffff:192.168.140.bad",
      "::ffff:1.2.3.04",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "[::1]",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(quote(c));
    auto ip = parseAddr(c);
    ASSERT_FALSE(ip) << ip->toString();
    EXPECT_TRUE(is(ip.error(), ipErrors::invalidAddress));
  }
  EXPECT_EQ(parseAddr("1.2.3.04").error().text(),
            "ParseAddr(\"1.2.3.04\"): IPv4 field has octet with leading zero");
  EXPECT_EQ(parseAddr("1::2::3").error().text(),
            "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")");
}

TEST(IpAddr, Classification) {
  struct Case {
    std::string_view in;
    bool unspecified, loopback, privateRange, linkLocal, multicast, global;
  };
  // clang-format off
  const Case cases[] = {
      // in                unspec loop   priv   link   mcast  global
      {"0.0.0.0",          true,  false, false, false, false, false},
      {"::",               true,  false, false, false, false, false},
      {"127.0.0.1",        false, true,  false, false, false, false},
      {"127.255.0.9",      false, true,  false, false, false, false},
      {"::1",              false, true,  false, false, false, false},
      {"::ffff:127.0.0.1", false, true,  false, false, false, false},
      {"10.1.2.3",         false, false, true,  false, false, true},
      {"172.16.0.1",       false, false, true,  false, false, true},
      {"172.31.255.255",   false, false, true,  false, false, true},
      {"172.32.0.1",       false, false, false, false, false, true},
      {"192.168.1.1",      false, false, true,  false, false, true},
      {"192.169.1.1",      false, false, false, false, false, true},
      {"::ffff:10.0.0.1",  false, false, true,  false, false, true},
      {"fc00::1",          false, false, true,  false, false, true},
      {"fdff:ffff::1",     false, false, true,  false, false, true},
      {"fe00::1",          false, false, false, false, false, true},
      {"169.254.10.1",     false, false, false, true,  false, false},
      {"fe80::1",          false, false, false, true,  false, false},
      {"febf::1%eth0",     false, false, false, true,  false, false},
      {"224.0.0.1",        false, false, false, false, true,  false},
      {"239.255.255.250",  false, false, false, false, true,  false},
      {"ff02::1",          false, false, false, false, true,  false},
      {"255.255.255.255",  false, false, false, false, false, false},
      {"8.8.8.8",          false, false, false, false, false, true},
      {"2001:4860:4860::8888", false, false, false, false, false, true},
      {"::ffff:8.8.8.8",   false, false, false, false, false, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = parseAddr(c.in);
    ASSERT_TRUE(ip) << ip.error().text();
    EXPECT_EQ(ip->isUnspecified(), c.unspecified);
    EXPECT_EQ(ip->isLoopback(), c.loopback);
    EXPECT_EQ(ip->isPrivate(), c.privateRange);
    EXPECT_EQ(ip->isLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(ip->isMulticast(), c.multicast);
    EXPECT_EQ(ip->isGlobalUnicast(), c.global);
  }
  EXPECT_FALSE(IpAddr().isGlobalUnicast());
  EXPECT_FALSE(IpAddr().isUnspecified());
  EXPECT_TRUE(parseAddr("224.0.0.251")->isLinkLocalMulticast());
  EXPECT_FALSE(parseAddr("224.0.1.1")->isLinkLocalMulticast());
  EXPECT_TRUE(parseAddr("ff12::2")->isLinkLocalMulticast());
  EXPECT_TRUE(parseAddr("ff01::1")->isInterfaceLocalMulticast());
  EXPECT_FALSE(parseAddr("ff02::1")->isInterfaceLocalMulticast());
}

TEST(IpAddr, MappedAddressesAndZones) {
  auto mapped = parseAddr("::ffff:1.2.3.4%eth0");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->is6());
  EXPECT_TRUE(mapped->is4In6());
  IpAddr plain = mapped->unmap();
  EXPECT_TRUE(plain.is4());
  EXPECT_EQ(plain.toString(), "1.2.3.4");  // the zone goes with the mapping
  EXPECT_EQ(plain, *parseAddr("1.2.3.4"));
  EXPECT_NE(*mapped, plain);

  auto v6 = parseAddr("2001:db8::1");
  EXPECT_FALSE(v6->is4In6());
  EXPECT_EQ(v6->unmap(), *v6);
  EXPECT_EQ(plain.withZone("x"), plain);  // IPv4 takes no zone
  EXPECT_EQ(v6->withZone("lo").toString(), "2001:db8::1%lo");
  EXPECT_EQ(IpAddr().toString(), "invalid IP");

  EXPECT_EQ(plain.as4(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(plain.as16(), mapped->as16());

  // Ordering: family first, then bytes, then zone.
  EXPECT_LT(*parseAddr("255.255.255.255"), *parseAddr("::"));
  EXPECT_LT(*parseAddr("1.2.3.4"), *parseAddr("1.2.3.5"));
  EXPECT_LT(*parseAddr("fe80::1"), *parseAddr("fe80::1%a"));
}

TEST(ParsePrefix, ValidPrefixes) {
  struct Case {
    std::string_view in;
    int bits;
    std::string_view text, masked;
  };
  const Case cases[] = {
      {"192.168.0.0/16", 16, "192.168.0.0/16", "192.168.0.0/16"},
      {"1.2.3.4/8", 8, "1.2.3.4/8", "1.0.0.0/8"},  // kept as written until masked
      {"0.0.0.0/0", 0, "0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", 32, "1.2.3.4/32", "1.2.3.4/32"},
      {"1.2.3.255/25", 25, "1.2.3.255/25", "1.2.3.128/25"},
      {"2001:DB8::/32", 32, "2001:db8::/32", "2001:db8::/32"},
      {"2001:db8::1/128", 128, "2001:db8::1/128", "2001:db8::1/128"},
      {"2001:db8:ffff::1/35", 35, "2001:db8:ffff::1/35", "2001:db8:e000::/35"},
      {"::ffff:1.2.3.4/120", 120, "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"fd00::/8", 8, "fd00::/8", "fd00::/8"},
      {"::/0", 0, "::/0", "::/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = parsePrefix(c.in);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->bits(), c.bits);
    EXPECT_EQ(p->toString(), c.text);
    EXPECT_EQ(p->masked().toString(), c.masked);
    auto again = parsePrefix(p->toString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
  }
}

TEST(ParsePrefix, RefusesMalformedPrefixes) {
  const std::string_view cases[] = {
      "1.2.3.4",         "1.2.3.4/",   "1.2.3.4/33",   "::/129",
      "1.2.3.4/-1",      "1.2.3.4/+8", "1.2.3.4/08",   "1.2.3.4/8 ",
      "1.2.3.4/ 8",      "1.2.3/8",    "1.2.3.4/1000", "1.2.3.4/99999999999999999999",
      "fe80::1%eth0/64", "/8",         "10.0.0.0/8/8", "1.2.3.4/0x8",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(quote(c));
    auto p = parsePrefix(c);
    ASSERT_FALSE(p) << p->toString();
    EXPECT_TRUE(is(p.error(), ipErrors::invalidPrefix));
  }
  EXPECT_EQ(parsePrefix("1.2.3.4/33").error().text(),
            "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range");
  EXPECT_EQ(parsePrefix("1.2.3.4/08").error().text(),
            "netip.ParsePrefix(\"1.2.3.4/08\"): bad bits after slash: \"08\"");
}

TEST(IpPrefix, Contains) {
  struct Case {
    std::string_view prefix, ip;
    bool contains;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // another family
      {"10.1.2.3/8", "10.9.9.9", true},          // unmasked prefixes compare their bits only
      {"1.2.3.0/25", "1.2.3.127", true},
      {"1.2.3.0/25", "1.2.3.128", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "2001:db8::1%eth0", false},  // a zoned address is in no prefix
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::/0", "1.2.3.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::string(c.ip));
    auto p = parsePrefix(c.prefix);
    auto ip = parseAddr(c.ip);
    ASSERT_TRUE(p);
    ASSERT_TRUE(ip);
    EXPECT_EQ(p->contains(*ip), c.contains);
  }
  EXPECT_FALSE(IpPrefix().contains(*parseAddr("1.2.3.4")));
}

TEST(IpPrefix, OverlapsAndConstruction) {
  struct Case {
    std::string_view a, b;
    bool overlaps;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"0.0.0.0/0", "1.2.3.4/32", true},
      {"10.0.0.0/8", "::ffff:10.0.0.0/104", false},
      {"2001:db8::/32", "2001:db8:8000::/33", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ(parsePrefix(c.a)->overlaps(*parsePrefix(c.b)), c.overlaps);
    EXPECT_EQ(parsePrefix(c.b)->overlaps(*parsePrefix(c.a)), c.overlaps);
  }

  // Single-address prefixes of resolved addresses, as kept out of a tunnel.
  for (auto [in, want] : {std::pair{"::ffff:93.184.216.34", "93.184.216.34/32"},
                          std::pair{"2606:2800:220:1:248:1893:25c8:1946",
                                    "2606:2800:220:1:248:1893:25c8:1946/128"}}) {
    IpAddr ip = parseAddr(in)->unmap();
    IpPrefix p(ip, ip.bitLen());
    EXPECT_TRUE(p.isSingleIp());
    EXPECT_EQ(p.toString(), want);
  }

  EXPECT_FALSE(IpPrefix(*parseAddr("1.2.3.4"), 33).isValid());
  EXPECT_FALSE(IpPrefix(IpAddr(), 0).isValid());
  EXPECT_EQ(IpPrefix().toString(), "invalid Prefix");
  EXPECT_EQ(IpPrefix(*parseAddr("fe80::1%eth0"), 64).toString(), "fe80::1/64");  // zone dropped

  auto p = parseAddr("fe80::1:2%eth0")->prefix(64);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->toString(), "fe80::/64");
  EXPECT_FALSE(parseAddr("1.2.3.4")->prefix(33));
  EXPECT_FALSE(parseAddr("1.2.3.4")->prefix(-1));
  EXPECT_FALSE(IpAddr().prefix(0)->isValid());
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string_view in, host, port;
  };
  const Case cases[] = {
      {"www.google.com:80", "www.google.com", "80"},
      {"127.0.0.1:1234", "127.0.0.1", "1234"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {"localhost%lo0:80", "localhost%lo0", "80"},
      {"[localhost%lo0]:80", "localhost%lo0", "80"},
      {"[::1]:0443", "::1", "0443"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[]:80", "", "80"},
      {"a.b:http", "a.b", "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    ASSERT_TRUE(hp) << hp.error().text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    auto back = splitHostPort(joinHostPort(hp->host, hp->port));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *hp);
  }
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("fe80::1%lo0", "80"), "[fe80::1%lo0]:80");
  EXPECT_EQ(joinHostPort("a.example", "31877"), "a.example:31877");
  EXPECT_EQ(joinHostPort("", "80"), ":80");
}

TEST(HostPort, SplitFailures) {
  struct Case {
    std::string_view in;
    const Error& kind;
  };
  const Case cases[] = {
      {"", ipErrors::missingPort},
      {"www.google.com", ipErrors::missingPort},
      {"127.0.0.1", ipErrors::missingPort},
      {"[::1]", ipErrors::missingPort},
      {"[fe80::1%lo0]", ipErrors::missingPort},
      {"[localhost%lo0]", ipErrors::missingPort},
      {"localhost%lo0", ipErrors::missingPort},
      {"[foo:bar]", ipErrors::missingPort},
      {"[foo:bar]baz", ipErrors::missingPort},
      {"[foo]bar:baz", ipErrors::missingPort},
      {"::1", ipErrors::tooManyColons},
      {"fe80::1%lo0", ipErrors::tooManyColons},
      {"fe80::1%lo0:80", ipErrors::tooManyColons},
      {"[foo]:[bar]:baz", ipErrors::tooManyColons},
      {"[::1:80", ipErrors::invalidHostPort},
      {"foo[bar]:baz", ipErrors::invalidHostPort},
      {"[foo[bar]:baz", ipErrors::invalidHostPort},
      {"foo]bar:baz", ipErrors::invalidHostPort},
      {"[foo]:b]az", ipErrors::invalidHostPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    auto hp = splitHostPort(c.in);
    ASSERT_FALSE(hp) << hp->host << " " << hp->port;
    EXPECT_TRUE(is(hp.error(), c.kind)) << hp.error().text();
  }
  EXPECT_EQ(splitHostPort("www.google.com").error().text(),
            "address www.google.com: missing port in address");
  EXPECT_EQ(splitHostPort("").error().text(), "missing port in address");
}

}  // namespace
}  // namespace base
