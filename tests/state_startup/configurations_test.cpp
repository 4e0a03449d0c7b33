#include "state/configurations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "startup_env.h"
#include "state/protected_files.h"
#include "support/ports/hooked_ports.h"
#include "support/ports/links.h"

namespace state {
namespace {

using namespace std::chrono;
using testing::Backend;
using testing::serviceLink;
using testing::StartupEnv;
using testsupport::directoryNames;
using testsupport::fileExists;
using testsupport::readFileBytes;
using testsupport::writeFileBytes;

const base::Error injected = base::Error::make("injected failure");

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

NamedConfiguration entry(std::string name, std::string link) {
  return {std::move(name), std::move(link), {}};
}

// n valid entries with distinct names and links.
NamedConfigurations entries(std::size_t n) {
  NamedConfigurations list;
  for (std::size_t i = 0; i < n; ++i)
    list.push_back(entry("entry " + std::to_string(i), serviceLink("t" + std::to_string(i))));
  return list;
}

system_clock::time_point utc(year_month_day date, seconds time, nanoseconds fraction = {}) {
  return sys_days{date} + time + fraction;
}

// Past the years a system_clock time point holds.
SavedTime farTime(year_month_day date, seconds time, std::int32_t offset) {
  return {(sys_days{date}.time_since_epoch() + time).count() + unixToSavedSeconds, 0, offset};
}

// --- saved times ---------------------------------------------------------------------------------

TEST(SavedTime, IsWrittenInRfc3339WithItsOwnOffset) {
  const auto instant = utc(2025y / 3 / 1, 1h + 7min + 5s, 120ms);
  struct Case {
    SavedTime time;
    std::string text;
  } cases[] = {
      {{}, "0001-01-01T00:00:00Z"},
      {savedTimeAt(instant, 8 * 3600), "2025-03-01T09:07:05.12+08:00"},
      {savedTimeAt(instant, 0), "2025-03-01T01:07:05.12Z"},
      {savedTimeAt(instant, -(5 * 3600 + 30 * 60)), "2025-02-28T19:37:05.12-05:30"},
      {savedTimeAt(utc(2025y / 3 / 1, 0s, 1ns), 0), "2025-03-01T00:00:00.000000001Z"},
      {savedTimeAt(utc(2025y / 3 / 1, 0s, 100ms), 0), "2025-03-01T00:00:00.1Z"},
      {savedTimeAt(utc(2025y / 3 / 1, 0s), 0), "2025-03-01T00:00:00Z"},
      // Before 1970 the fraction still counts forwards from the second.
      {savedTimeAt(utc(1969y / 12 / 31, 23h + 59min + 59s, 500ms), 0), "1969-12-31T23:59:59.5Z"},
      // Offsets are whole minutes: seconds of an offset are dropped.
      {savedTimeAt(utc(2025y / 3 / 1, 0s), 3600 + 59), "2025-03-01T01:00:00+01:00"},
      {savedTimeAt(utc(2024y / 2 / 29, 23h), 3600), "2024-03-01T00:00:00+01:00"},
  };
  for (const Case& c : cases) {
    auto text = formatSavedTime(c.time);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
    auto back = parseSavedTime(*text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.time) << c.text;
  }
  EXPECT_TRUE(SavedTime{}.isZero());
  EXPECT_FALSE(savedTimeAt(instant, 0).isZero());
}

TEST(SavedTime, YearsOutsideFourDigitsCannotBeWritten) {
  const SavedTime cases[] = {
      *parseSavedTime("0000-01-01T00:30:00+01:00"),  // year -1 in UTC, but 0000 as written
      {-unixToSavedSeconds * 2, 0, 0},
      farTime(10000y / 1 / 1, 0s, 0),
      farTime(9999y / 12 / 31, 23h + 30min, 3600),
  };
  EXPECT_TRUE(formatSavedTime(cases[0]));
  for (std::size_t i = 1; i < std::size(cases); ++i) {
    auto text = formatSavedTime(cases[i]);
    ASSERT_FALSE(text) << i << " " << *text;
    EXPECT_EQ(text.error(), errors::timeOutOfRange);
  }
}

TEST(SavedTime, ParsesOnlyTheStrictForm) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"2025-03-01T09:07:05+08:00", true},
      {"2025-03-01T09:07:05.120+08:00", true},
      {"2025-03-01T09:07:05-00:00", true},
      {"2024-02-29T00:00:00Z", true},
      {"2000-02-29T00:00:00Z", true},
      {"0000-02-29T00:00:00Z", true},
      {"9999-12-31T23:59:59.999999999Z", true},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2025-04-31T00:00:00Z", false},
      {"2025-13-01T00:00:00Z", false},
      {"2025-00-01T00:00:00Z", false},
      {"2025-03-00T00:00:00Z", false},
      {"2025-03-01T24:00:00Z", false},
      {"2025-03-01T00:60:00Z", false},
      {"2025-03-01T00:00:60Z", false},
      {"2025-03-01t00:00:00Z", false},
      {"2025-03-01T00:00:00z", false},
      {"2025-03-01 00:00:00Z", false},
      {"2025-03-01T00:00:00,5Z", false},
      {"2025-03-01T00:00:00.Z", false},
      {"2025-03-01T00:00:00", false},
      {"2025-03-01T00:00:00+24:00", false},
      {"2025-03-01T00:00:00+08:60", false},
      {"2025-03-01T00:00:00+0800", false},
      {"2025-03-01T00:00:00+08:00 ", false},
      {"2025-3-01T00:00:00Z", false},
      {"+025-03-01T00:00:00Z", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto t = parseSavedTime(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (!t) {
      EXPECT_EQ(t.error(), errors::invalidTime) << c.text;
    }
  }
  // Digits past the ninth are dropped.
  EXPECT_EQ(parseSavedTime("2025-03-01T00:00:00.1234567899Z")->nanoseconds, 123456789);
  // Offsets give the same instant.
  EXPECT_EQ(parseSavedTime("2025-03-01T09:07:05+08:00")->seconds,
            parseSavedTime("2025-03-01T01:07:05Z")->seconds);
}

TEST(SavedTime, LocalTimeReadsBackAsWritten) {
  const SavedTime now = localSavedTime(system_clock::now());
  auto text = formatSavedTime(now);
  ASSERT_TRUE(text);
  EXPECT_EQ(*parseSavedTime(*text), now);
}

// --- names ---------------------------------------------------------------------------------------

TEST(ConfigurationName, FollowsTheNameRules) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"FerroWind", true},
      {"家里 & 公司 <1>", true},
      {repeat("配", 64), true},
      {repeat("配", 65), false},
      {repeat("a", 64), true},
      {repeat("a", 65), false},
      {repeat("😀", 64), true},
      {" padded ", true},
      {":/ and //", true},
      {"\xC2\xA0", true},  // U+00A0 is not a control character
      {"", false},
      {"tab\there", false},
      {"line\nfeed", false},
      {std::string("nul\0x", 5), false},
      {"a://b", false},
      {"https://sub1", false},
      {"del\x7f", false},
      {"nel\xC2\x85", false},
      {"c1\xC2\x9F", false},
      {"bad\xff", false},
      {"\xED\xA0\x80", false},  // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(validConfigurationName(c.name), c.valid) << c.name;
}

TEST(ConfigurationName, NextIsTheFirstFreeDefaultName) {
  struct Case {
    std::vector<std::string> names;
    std::string next;
  } cases[] = {
      {{}, "FerroWind"},
      {{"Home"}, "FerroWind"},
      {{"FerroWind", "ferrowind 2"}, "FerroWind 3"},
      {{"FERROWIND"}, "FerroWind 2"},
      {{"FerroWind 2"}, "FerroWind"},
      {{"FerroWind", "FerroWind 3"}, "FerroWind 2"},
      {{"FerroWind", "FerroWind 2", "FerroWind 3", "FerroWind 4"}, "FerroWind 5"},
      // Not a default name: the spacing and the number must match.
      {{"FerroWind", "FerroWind  2", "FerroWind 02"}, "FerroWind 2"},
  };
  for (const Case& c : cases) {
    NamedConfigurations list;
    for (const std::string& name : c.names) list.push_back(entry(name, ""));
    EXPECT_EQ(nextConfigurationName(list), c.next);
  }
}

// --- list rules --------------------------------------------------------------------------------

TEST(ConfigurationList, KeepsTheListRules) {
  const std::string a = serviceLink("a"), b = serviceLink("b");
  const std::string long4096 = serviceLink(repeat("x", 128)) +
                               "?q=" + repeat("z", 4096 - serviceLink(repeat("x", 128)).size() - 3);
  struct Case {
    const char* what;
    NamedConfigurations list;
    bool valid;
  } cases[] = {
      {"empty", {}, true},
      {"16 entries", entries(16), true},
      {"17 entries", entries(17), false},
      {"names differing in case", {entry("Home", a), entry("HOME", b)}, false},
      {"names equal under folding", {entry("k", a), entry("\xE2\x84\xAA", b)}, false},
      {"names that only look alike", {entry("straße", a), entry("STRASSE", b)}, true},
      {"one link under two names", {entry("Home", a), entry("Work", a)}, false},
      {"a link of 4096 bytes", {entry("Home", long4096)}, true},
      {"a link of 4097 bytes", {entry("Home", long4096 + "z")}, false},
      {"a link validation rewrites", {entry("Home", "HTTPS" + a.substr(5))}, false},
      {"a link with white space", {entry("Home", " " + a)}, false},
      {"not a service link", {entry("Home", "https://example.com/sub/a")}, false},
      {"an empty link", {entry("Home", "")}, false},
      {"an invalid name", {entry("Home", a), entry("a\tb", b)}, false},
  };
  for (const Case& c : cases) {
    base::Error err = validateNamedConfigurations(c.list);
    EXPECT_EQ(!err, c.valid) << c.what;
    if (err) {
      EXPECT_EQ(err, errors::passwordVault) << c.what;
    }
  }
}

// --- the list's JSON -----------------------------------------------------------------------------

TEST(ConfigurationJson, EncodesTheListInOrder) {
  const std::string link = serviceLink("a") + "?x=<1>&y=2";
  const NamedConfigurations list = {
      {"Home & <work>", link, savedTimeAt(utc(2025y / 3 / 1, 1h + 7min + 5s, 120ms), 8 * 3600)},
      {"二", serviceLink("b"), {}},
  };
  auto json = encodeNamedConfigurations(list);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"([{"name":"Home \u0026 \u003cwork\u003e","link":")" + serviceLink("a") +
                       R"(?x=\u003c1\u003e\u0026y=2","saved":"2025-03-01T09:07:05.12+08:00"},)"
                       R"({"name":"二","link":")" +
                       serviceLink("b") + R"(","saved":"0001-01-01T00:00:00Z"}])");
  auto back = decodeNamedConfigurations(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  EXPECT_EQ(*encodeNamedConfigurations({}), "null");
}

TEST(ConfigurationJson, DecodesOnlyValidLists) {
  const std::string a = serviceLink("a");
  const std::string a2 = serviceLink("a2");
  struct Case {
    std::string json;
    bool ok;
    std::size_t entries;
  } cases[] = {
      {"null", true, 0},
      {"[]", true, 0},
      {R"([{"name":"x","link":")" + a + R"(","saved":"2025-03-01T09:07:05Z"}])", true, 1},
      {R"([{"NAME":"x","Link":")" + a + R"(","SAVED":"0001-01-01T00:00:00Z","other":[1]}])", true,
       1},
      {R"([{"name":"x","link":")" + a + R"("},{"name":"y","link":")" + a2 + R"(","saved":null}])",
       true, 2},
      {R"([{"name":"x","link":")" + a + R"(","saved":"2025-03-01 09:07:05Z"}])", false, 0},
      {R"([{"name":"x","link":")" + a + R"(","saved":5}])", false, 0},
      {R"([{"name":5,"link":")" + a + R"("}])", false, 0},
      {R"([{"name":"x","link":true}])", false, 0},
      {R"([{"name":"x"}])", false, 0},
      {R"([{"name":"","link":")" + a + R"("}])", false, 0},
      {R"([{"name":"x","link":")" + a + R"("},{"name":"X","link":")" + a2 + R"("}])", false, 0},
      {R"([{"name":"x","link":"HTTPS)" + a.substr(5) + R"("}])", false, 0},
      {"[null]", false, 0},
      {"[1]", false, 0},
      {"[[]]", false, 0},
      {"{}", false, 0},
      {R"("x")", false, 0},
      {"", false, 0},
      {"[", false, 0},
      {"[] []", false, 0},
  };
  for (const Case& c : cases) {
    auto list = decodeNamedConfigurations(c.json);
    EXPECT_EQ(list.has_value(), c.ok) << c.json;
    if (list) {
      EXPECT_EQ(list->size(), c.entries) << c.json;
    } else {
      EXPECT_EQ(list.error(), errors::passwordVault) << c.json;
    }
  }
  // Seventeen entries are refused on load as on save.
  auto seventeen = encodeNamedConfigurations(entries(17));
  EXPECT_FALSE(decodeNamedConfigurations(*seventeen));
  EXPECT_TRUE(decodeNamedConfigurations(*encodeNamedConfigurations(entries(16))));
}

// --- configurations-v1.bin -----------------------------------------------------------------------

// A valid list whose JSON is exactly `size` bytes: links are padded with "<" (six bytes in the
// JSON) and "a" (one byte).
NamedConfigurations listOfJsonSize(std::size_t size) {
  NamedConfigurations list;
  for (int i = 0; i < 16; ++i)
    list.push_back(entry("n" + std::to_string(i), serviceLink("t" + std::to_string(i)) + "?q="));
  std::size_t left = size - encodeNamedConfigurations(list)->size();
  for (NamedConfiguration& e : list) {
    std::size_t room = maxLinkSize - e.link.size();
    const std::size_t wide = std::min(room, left / 6);
    e.link.append(wide, '<');
    left -= wide * 6;
    room -= wide;
    const std::size_t narrow = std::min(room, left < 6 ? left : 0);
    e.link.append(narrow, 'a');
    left -= narrow;
  }
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(encodeNamedConfigurations(list)->size(), size);
  return list;
}

class ConfigurationsFile : public ::testing::TestWithParam<Backend> {
 protected:
  ConfigurationsFile() : env(GetParam()) {}
  std::string path() const { return env.file(std::string(configurationsFileName)); }
  std::string plaintext() {
    return testsupport::unsealRaw(*env.ports.protection, readFileBytes(path()),
                                  configurationsStore.entropy);
  }
  void sealRaw(base::ByteView bytes, const ProtectedStore& store) {
    writeFileBytes(path(), testsupport::sealRaw(*env.ports.protection, bytes, store.description,
                                                store.entropy));
  }
  StartupEnv env;
};

INSTANTIATE_TEST_SUITE_P(Backends, ConfigurationsFile, ::testing::ValuesIn(testing::backends()),
                         testing::backendName);

TEST_P(ConfigurationsFile, SavesSealedJsonAndLoadsItBack) {
  NamedConfigurations list = entries(3);
  list[1].saved = savedTimeAt(utc(2025y / 3 / 1, 1h, 5ms), 8 * 3600);
  ASSERT_FALSE(saveNamedConfigurations(env.ports, env.root(), list));
  EXPECT_EQ(plaintext(), *encodeNamedConfigurations(list));
  EXPECT_EQ(env.protection->descriptions.back(), "FerroWind VPN configurations");
  if (env.fakeProtection) {
    EXPECT_EQ(env.fakeProtection->lastProtectEntropy, FW_CONFIGURATIONS_ENTROPY);
    EXPECT_EQ(env.fakeProtection->lastProtectFlags, platform::protectUiForbidden);
  }
  auto loaded = loadNamedConfigurations(env.ports, env.root());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, list);

  // The last entry deleted: the file holds null and loads as the empty list.
  ASSERT_FALSE(saveNamedConfigurations(env.ports, env.root(), {}));
  EXPECT_EQ(plaintext(), "null");
  EXPECT_TRUE(loadNamedConfigurations(env.ports, env.root())->empty());
  EXPECT_EQ(directoryNames(env.root()), std::vector<std::string>{"configurations-v1.bin"});
}

TEST_P(ConfigurationsFile, AMissingFileIsTheEmptyList) {
  auto loaded = loadNamedConfigurations(env.ports, env.root());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(loaded->empty());
}

TEST_P(ConfigurationsFile, ABrokenListIsNeitherSavedNorLoaded) {
  const NamedConfigurations broken[] = {
      entries(17),
      {entry("Home", serviceLink("a")), entry("home", serviceLink("b"))},
      {entry("Home", serviceLink("a")), entry("Work", serviceLink("a"))},
  };
  ASSERT_FALSE(saveNamedConfigurations(env.ports, env.root(), entries(2)));
  const std::string before = readFileBytes(path());
  for (const NamedConfigurations& list : broken) {
    EXPECT_EQ(saveNamedConfigurations(env.ports, env.root(), list), errors::passwordVault);
    EXPECT_EQ(readFileBytes(path()), before);

    // Written past the rules, it does not load either.
    sealRaw(*encodeNamedConfigurations(list), configurationsStore);
    auto loaded = loadNamedConfigurations(env.ports, env.root());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), errors::passwordVault);
    writeFileBytes(path(), before);
  }
}

TEST_P(ConfigurationsFile, JsonOfUpTo159744BytesIsSaved) {
  const NamedConfigurations largest = listOfJsonSize(maxConfigurationsJson);
  ASSERT_FALSE(saveNamedConfigurations(env.ports, env.root(), largest));
  auto loaded = loadNamedConfigurations(env.ports, env.root());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, largest);

  const std::string before = readFileBytes(path());
  const int calls = static_cast<int>(env.protection->descriptions.size());
  EXPECT_EQ(
      saveNamedConfigurations(env.ports, env.root(), listOfJsonSize(maxConfigurationsJson + 1)),
      errors::passwordVault);
  EXPECT_EQ(static_cast<int>(env.protection->descriptions.size()), calls) << "nothing sealed";
  EXPECT_EQ(readFileBytes(path()), before);
}

TEST_P(ConfigurationsFile, EveryLoadFailureIsTheFixedError) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"empty file", [&] { writeFileBytes(path(), ""); }},
      {"file over 163840 bytes", [&] { writeFileBytes(path(), std::string(163841, 'x')); }},
      {"not a blob", [&] { writeFileBytes(path(), std::string(163840, 'x')); }},
      {"another store's blob", [&] { sealRaw(std::string_view("[]"), startupStore); }},
      {"not JSON", [&] { sealRaw(std::string_view("[{"), configurationsStore); }},
      {"not a list", [&] { sealRaw(std::string_view("{}"), configurationsStore); }},
      {"a directory", [&] { std::filesystem::create_directory(path()); }},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto loaded = loadNamedConfigurations(env.ports, env.root());
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), errors::passwordVault) << c.what;
    std::filesystem::remove(path());
  }

  // An open error other than "does not exist" too.
  ASSERT_FALSE(saveNamedConfigurations(env.ports, env.root(), entries(1)));
  testsupport::HookedFiles denied(*env.ports.files, [](const testsupport::PortCall& call) {
    return call.op == "open" ? injected : base::Error();
  });
  env.ports.files = &denied;
  auto loaded = loadNamedConfigurations(env.ports, env.root());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), errors::passwordVault);
}

TEST(ConfigurationsFileFake, AFileOfAnotherUserDoesNotLoad) {
  StartupEnv env;
  StartupEnv other;
  other.fakeProtection = nullptr;
  testsupport::FakeDataProtection otherUser("S-1-5-21-9-9-9-1001");
  other.ports.protection = &otherUser;
  ASSERT_FALSE(saveNamedConfigurations(other.ports, env.root(), entries(1)));
  auto loaded = loadNamedConfigurations(env.ports, env.root());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), errors::passwordVault);
}

TEST(ConfigurationsFileFake, ASealingErrorIsReturnedUnchanged) {
  StartupEnv env;
  env.protection->hook = [](std::string_view) { return injected; };
  EXPECT_EQ(saveNamedConfigurations(env.ports, env.root(), entries(1)), injected);
  EXPECT_TRUE(directoryNames(env.root()).empty());
}

// --- mayResumeStartupSubscription --------------------------------------------------------------

TEST(MayResume, OnlyALinkThatIsActiveAndListed) {
  const std::string a = serviceLink("a"), b = serviceLink("b");
  enum class Active { none, linkA, linkB, empty, directory, garbage };
  enum class List { none, withA, withB, empty, garbage, directory };
  struct Case {
    const char* what;
    Active active;
    List list;
    std::string link;
    bool resume;
  } cases[] = {
      {"first run", Active::none, List::none, a, true},
      {"first run, link validation rewrites it", Active::none, List::none, "HTTPS" + a.substr(5),
       false},
      {"first run, not a link", Active::none, List::none, "https://example.com/sub/a", false},
      {"first run, empty link", Active::none, List::none, "", false},
      {"active, no list", Active::linkA, List::none, a, true},
      {"another active link", Active::linkB, List::none, a, false},
      {"no active link stored", Active::empty, List::none, a, false},
      {"active and listed", Active::linkA, List::withA, a, true},
      {"active, not listed", Active::linkA, List::withB, a, false},
      {"active, empty list", Active::linkA, List::empty, a, false},
      {"active, unreadable list", Active::linkA, List::garbage, a, false},
      {"active, list is a directory", Active::linkA, List::directory, a, false},
      {"list without active file", Active::none, List::withA, a, false},
      {"active file is a directory", Active::directory, List::none, a, false},
      {"active file unreadable", Active::garbage, List::none, a, false},
  };
  for (const Case& c : cases) {
    StartupEnv env;
    const std::string settings = env.file(std::string(subscriptionFileName));
    const std::string listPath = env.file(std::string(configurationsFileName));
    switch (c.active) {
      case Active::none:
        break;
      case Active::linkA:
        ASSERT_FALSE(saveLocalSubscription(env.ports, settings, a));
        break;
      case Active::linkB:
        ASSERT_FALSE(saveLocalSubscription(env.ports, settings, b));
        break;
      case Active::empty:
        ASSERT_FALSE(saveLocalSubscription(env.ports, settings, ""));
        break;
      case Active::directory:
        std::filesystem::create_directory(settings);
        break;
      case Active::garbage:
        writeFileBytes(settings, "garbage");
        break;
    }
    switch (c.list) {
      case List::none:
        break;
      case List::withA:
        ASSERT_FALSE(saveNamedConfigurations(env.ports, env.root(),
                                             NamedConfigurations{entry("x", b), entry("y", a)}));
        break;
      case List::withB:
        ASSERT_FALSE(
            saveNamedConfigurations(env.ports, env.root(), NamedConfigurations{entry("x", b)}));
        break;
      case List::empty:
        ASSERT_FALSE(saveNamedConfigurations(env.ports, env.root(), {}));
        break;
      case List::garbage:
        writeFileBytes(listPath, "garbage");
        break;
      case List::directory:
        std::filesystem::create_directory(listPath);
        break;
    }
    EXPECT_EQ(mayResumeStartupSubscription(env.ports, env.root(), settings, c.link), c.resume)
        << c.what;
  }
}

#ifndef _WIN32
TEST(MayResume, LinksAreNotFollowed) {
  const std::string a = serviceLink("a");
  StartupEnv env;
  const std::string settings = env.file(std::string(subscriptionFileName));
  const std::string real = env.file("elsewhere.bin");
  ASSERT_FALSE(saveLocalSubscription(env.ports, real, a));
  std::filesystem::create_symlink(real, settings);
  EXPECT_FALSE(mayResumeStartupSubscription(env.ports, env.root(), settings, a));

  // The list's file too.
  std::filesystem::remove(settings);
  ASSERT_FALSE(saveLocalSubscription(env.ports, settings, a));
  const std::string listReal = env.file("list-elsewhere.bin");
  ASSERT_FALSE(saveNamedConfigurations(env.ports, env.root(), NamedConfigurations{entry("x", a)}));
  std::filesystem::rename(env.file(std::string(configurationsFileName)), listReal);
  std::filesystem::create_symlink(listReal, env.file(std::string(configurationsFileName)));
  EXPECT_FALSE(mayResumeStartupSubscription(env.ports, env.root(), settings, a));
}
#endif

// --- setLocalActiveSubscription ----------------------------------------------------------------

class FakeApp final : public ActiveSubscriptionState {
 public:
  explicit FakeApp(StartupEnv& env)
      : env_(env), settings_(env.file(std::string(subscriptionFileName))) {}

  const platform::Ports& ports() const override { return env_.ports; }
  const std::string& dataDirectory() const override { return env_.root(); }
  const std::string& subscriptionPath() const override { return settings_; }
  const std::string& activeLink() const override { return link; }
  void setActiveLink(std::string value) override { link = std::move(value); }
  bool startupEnabled() const override { return enabled; }
  const StartupOptions& startupOptions() const override { return startup; }
  void setStartupOptions(StartupOptions options) override { startup = std::move(options); }
  void startupDisabled() override {
    enabled = false;
    checkBox = false;
    ++disabledCalls;
  }

  std::string link;
  bool enabled = false;
  bool checkBox = false;
  StartupOptions startup;
  int disabledCalls = 0;

 private:
  StartupEnv& env_;
  std::string settings_;
};

// The app with its files as a run would have left them.
void arrange(StartupEnv& env, FakeApp& app, const std::string& active, bool enabled,
             const StartupOptions& startup) {
  app.link = active;
  app.enabled = app.checkBox = enabled;
  app.startup = startup;
  ASSERT_FALSE(saveLocalSubscription(env.ports, app.subscriptionPath(), active));
  if (enabled) {
    ASSERT_FALSE(storeStartup(env.ports, env.root(), startup));
  }
  env.protection->descriptions.clear();
}

std::string storedLink(StartupEnv& env, FakeApp& app) {
  auto link = loadLocalSubscription(env.ports, app.subscriptionPath());
  EXPECT_TRUE(link) << link.error().text();
  return link ? *link : "?";
}

TEST(SetActiveSubscription, StoresTheLinkAndKeepsLogonStartInStep) {
  const std::string a = serviceLink("a"), b = serviceLink("b");
  struct Case {
    const char* what;
    bool enabled;
    std::string active;
    StartupOptions before;
    std::string link;
    StartupOptions after;
  } cases[] = {
      {"logon start off",
       false,
       a,
       {false, "", false, true, "global"},
       b,
       {false, "", false, true, "global"}},
      {"no startup link: choosing one sets the intent",
       true,
       "",
       {true, "", false, true},
       a,
       {true, a, true, true}},
      {"no startup link: choosing none keeps no intent",
       true,
       a,
       {true, "", false},
       "",
       {true, "", false}},
      {"a startup link without intent keeps it off",
       true,
       a,
       {true, a, false},
       b,
       {true, b, false}},
      {"a startup link with intent keeps it on",
       true,
       a,
       {true, a, true, false, "direct", true},
       b,
       {true, b, true, false, "direct", true}},
      {"the empty link clears the intent", true, a, {true, a, true}, "", {true, "", false}},
  };
  for (const Case& c : cases) {
    StartupEnv env;
    FakeApp app(env);
    arrange(env, app, c.active, c.enabled, c.before);

    EXPECT_FALSE(setLocalActiveSubscription(app, c.link)) << c.what;
    EXPECT_EQ(app.link, c.link) << c.what;
    EXPECT_EQ(storedLink(env, app), c.link) << c.what;
    EXPECT_EQ(app.startup, c.after) << c.what;
    if (c.enabled) {
      auto stored = loadStartup(env.ports, env.root());
      ASSERT_TRUE(stored) << c.what;
      EXPECT_EQ(*stored, c.after) << c.what;
    } else {
      EXPECT_FALSE(fileExists(env.file(std::string(startupFileName)))) << c.what;
    }
    EXPECT_TRUE(app.enabled == c.enabled && app.disabledCalls == 0) << c.what;
    EXPECT_TRUE(env.runner.runs.empty()) << c.what;
  }
}

TEST(SetActiveSubscription, TheActiveLinkAgainWritesNothing) {
  StartupEnv env;
  FakeApp app(env);
  arrange(env, app, serviceLink("a"), true, {true, serviceLink("a"), true});
  EXPECT_FALSE(setLocalActiveSubscription(app, serviceLink("a")));
  EXPECT_TRUE(env.protection->descriptions.empty());
}

TEST(SetActiveSubscription, AFailedLinkSaveChangesNothing) {
  StartupEnv env;
  FakeApp app(env);
  const StartupOptions startup{true, serviceLink("a"), true};
  arrange(env, app, serviceLink("a"), true, startup);
  env.protection->hook = [](std::string_view d) {
    return d == subscriptionStore.description ? injected : base::Error();
  };
  EXPECT_EQ(setLocalActiveSubscription(app, serviceLink("b")), injected);
  EXPECT_EQ(app.link, serviceLink("a"));
  EXPECT_EQ(app.startup, startup);
  EXPECT_EQ(*loadStartup(env.ports, env.root()), startup);
  EXPECT_EQ(env.protection->descriptions, std::vector<std::string>{"FerroWind VPN subscription"});
}

TEST(SetActiveSubscription, AFailedOptionsStoreRollsTheLinkBack) {
  StartupEnv env;
  FakeApp app(env);
  const StartupOptions startup{true, serviceLink("a"), true};
  arrange(env, app, serviceLink("a"), true, startup);
  env.protection->hook = [](std::string_view d) {
    return d == startupStore.description ? injected : base::Error();
  };
  EXPECT_EQ(setLocalActiveSubscription(app, serviceLink("b")), injected);
  EXPECT_EQ(app.link, serviceLink("a"));
  EXPECT_EQ(storedLink(env, app), serviceLink("a"));
  EXPECT_EQ(app.startup, startup);
  EXPECT_TRUE(app.enabled && app.checkBox);
  EXPECT_TRUE(env.runner.runs.empty());
  EXPECT_EQ(env.protection->descriptions,
            (std::vector<std::string>{"FerroWind VPN subscription", "FerroWind VPN",
                                      "FerroWind VPN subscription"}));
}

TEST(SetActiveSubscription, AFailedRollbackSwitchesLogonStartOff) {
  StartupEnv env;
  FakeApp app(env);
  arrange(env, app, serviceLink("a"), true, {true, serviceLink("a"), true});
  const base::Error rollback = base::Error::make("rollback failure");
  int subscriptionSaves = 0;
  env.protection->hook = [&](std::string_view d) {
    if (d == startupStore.description) return injected;
    return ++subscriptionSaves == 2 ? rollback : base::Error();
  };
  EXPECT_EQ(setLocalActiveSubscription(app, serviceLink("b")), injected);
  // The file holds the new link, so it is the active one; logon start is gone.
  EXPECT_EQ(app.link, serviceLink("b"));
  EXPECT_EQ(storedLink(env, app), serviceLink("b"));
  EXPECT_EQ(app.disabledCalls, 1);
  EXPECT_FALSE(app.enabled || app.checkBox);
  EXPECT_FALSE(fileExists(env.file(std::string(startupFileName))));
  ASSERT_FALSE(env.runner.runs.empty());
  EXPECT_EQ(env.runner.runs[0].args[0], "/Query");
}

}  // namespace
}  // namespace state
