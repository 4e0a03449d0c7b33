/*
 * Checks how the Windows system proxy is pointed at a local port and put back, with a journal file
 * linking the two steps. Enabling saves the previous ProxyServer and ProxyEnable in the journal,
 * then changes the registry; recovery reads the journal, restores what is still owned and deletes
 * the file. Parameterized tests run this path on the registry backends, while the fault tests
 * inject errors through a fake registry or hooked files. An empty base::Error converts to false
 * and means success, so ASSERT_FALSE around a call expects it to work.
 */
#include "state/system_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "state_env.h"
#include "support/ports/hooked_ports.h"

#ifdef _WIN32
#include "base/win/prelude.h"
#include "base/win/wide.h"
#include "platform/windows/ports_windows.h"
#endif

namespace state {
namespace {

using testing::Backend;
using testing::StateEnv;
using testsupport::directoryNames;
using testsupport::FakeValue;
using testsupport::fileExists;
using testsupport::HookedFiles;
using testsupport::PortCall;
using testsupport::readFileBytes;
using testsupport::writeFileBytes;

const base::Error injected = base::Error::make("injected failure");

// Notification codes in the order they must be sent: settings changed, then refresh. Comparing
// whole vectors also catches a repeated or reversed notification.
const std::vector<std::uint32_t> refreshed = {39, 37};

// The four bytes of a DWORD in the host's byte order, as the registry fixtures hold them. On a
// little-endian machine dword(1) is 01 00 00 00.
std::string dword(std::uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// --- the journal's text -----------------------------------------------------------------------

TEST(ProxyJournalText, IsOneCompactLineInTheFixedKeyOrder) {
  // Aggregate order: version, owned address, server present, server, server type, enable present,
  // enabled.
  ProxyJournal j{1, "127.0.0.1:7890", true, "a<b>&c:8080", 2, true, 0};
  auto text = encodeProxyJournal(j);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"Version\":1,\"OwnedAddress\":\"127.0.0.1:7890\",\"ServerPresent\":true,"
            "\"Server\":\"a\\u003cb\\u003e\\u0026c:8080\",\"ServerType\":2,"
            "\"EnablePresent\":true,\"Enabled\":0}\n");
  auto back = decodeProxyJournal(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, j);
}

// One journal text and whether decodeProxyJournal must accept it.
struct JournalCase {
  const char* name;
  std::string json;
  bool valid;
};

// Also the start of the padded files in the size test, so it must stay valid on its own.
const std::string validBase =
    R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","ServerPresent":false,"Server":"","ServerType":0,"EnablePresent":false,"Enabled":0})";

// A journal without the optional keys. The address goes in unescaped, so it must not hold quotes
// or backslashes.
std::string withAddress(const std::string& address) {
  return R"({"Version":1,"OwnedAddress":")" + address + R"("})";
}

const JournalCase journalCases[] = {
    {"all keys", validBase, true},
    {"only the required keys", withAddress("127.0.0.1:7890"), true},
    {"port 1024", withAddress("127.0.0.1:1024"), true},
    {"port 65535", withAddress("127.0.0.1:65535"), true},
    {"port 1023", withAddress("127.0.0.1:1023"), false},
    {"port 65536", withAddress("127.0.0.1:65536"), false},
    {"port 80", withAddress("127.0.0.1:80"), false},
    {"leading zero", withAddress("127.0.0.1:07890"), false},
    {"plus sign", withAddress("127.0.0.1:+7890"), false},
    {"minus sign", withAddress("127.0.0.1:-7890"), false},
    {"no port", withAddress("127.0.0.1:"), false},
    {"space after", withAddress("127.0.0.1:7890 "), false},
    {"space before", withAddress(" 127.0.0.1:7890"), false},
    {"host name", withAddress("localhost:7890"), false},
    {"other address", withAddress("127.0.0.2:7890"), false},
    {"huge port", withAddress("127.0.0.1:4294974186"), false},
    {"empty address", withAddress(""), false},
    {"version 2", R"({"Version":2,"OwnedAddress":"127.0.0.1:7890"})", false},
    {"version missing", R"({"OwnedAddress":"127.0.0.1:7890"})", false},
    {"version as text", R"({"Version":"1","OwnedAddress":"127.0.0.1:7890"})", false},
    {"version 1.0", R"({"Version":1.0,"OwnedAddress":"127.0.0.1:7890"})", false},
    {"server type 7",
     R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","ServerPresent":true,"ServerType":7})", false},
    {"server type 0",
     R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","ServerPresent":true,"ServerType":0})", false},
    {"server type 1",
     R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","ServerPresent":true,"ServerType":1})", true},
    {"server type 2",
     R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","ServerPresent":true,"ServerType":2})", true},
    {"type 7 without a server",
     R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","ServerPresent":false,"ServerType":7})", true},
    {"enable fields unchecked",
     R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","EnablePresent":false,"Enabled":5})", true},
    {"negative type", R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","ServerType":-1})", false},
    {"keys in other case", R"({"version":1,"ownedaddress":"127.0.0.1:7890"})", true},
    {"unknown keys ignored", R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","Extra":[1,{}]})",
     true},
    {"null members stay zero", R"({"Version":1,"OwnedAddress":"127.0.0.1:7890","Server":null})",
     true},
    {"null", "null", false},
    {"array", "[]", false},
    {"not JSON", "{\"Version\":1,", false},
    {"empty", "", false},
    {"two values", validBase + validBase, false},
    {"white space around", " \n" + validBase + "\n\n", true},
};

TEST(ProxyJournalText, ValidityRules) {
  for (const JournalCase& c : journalCases) {
    auto decoded = decodeProxyJournal(c.json);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.name;
    // Whatever the reason for the refusal, the caller gets the same error.
    if (!decoded) {
      EXPECT_EQ(decoded.error(), errors::proxyRestoreFailed) << c.name;
    }
  }
}

// --- reading and writing the journal ----------------------------------------------------------

class Journal : public ::testing::Test {
 protected:
  // Declared before path, whose initializer calls env.file().
  StateEnv env;
  const std::string path = env.file(std::string(proxyJournalFileName));
};

// Trailing spaces are valid after the JSON value, so in the three padded files the size alone
// decides.
TEST_F(Journal, FileSizeLimitIs65536Bytes) {
  struct Case {
    std::size_t size;
    bool valid;
  };
  for (const Case& c : {Case{65536, true}, Case{65537, false}, Case{100000, false}}) {
    writeFileBytes(path, validBase + std::string(c.size - validBase.size(), ' '));
    auto read = readProxyJournal(*env.ports.files, path);
    EXPECT_EQ(read.has_value(), c.valid) << c.size;
    if (!read) {
      EXPECT_EQ(read.error(), errors::proxyRestoreFailed);
    }
  }
  // An absent file gives a different error from a bad one: with no journal there is nothing to
  // restore and recovery succeeds, while an invalid journal must stop it.
  auto missing = readProxyJournal(*env.ports.files, env.file("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), platform::errors::notExist)) << missing.error().text();
}

// The hook sees each file operation before returning an empty error, which lets it go on to the
// real files. The recorded order matters: the data is synced and closed before the move gives it
// the final name, so the journal's name never stands for a half-written file.
TEST_F(Journal, WriteCreatesItThroughAFlushedTempFileWithoutReplacing) {
  std::vector<std::string> steps;
  HookedFiles hooked(*env.ports.files, [&](const PortCall& call) {
    std::string step(call.op);
    if (call.op == "open") {
      // The first 14 characters are exactly ".system-proxy-"; the rest of the temporary name is
      // cut off so the expected list can be fixed.
      step += " " + std::filesystem::path(std::string(call.path)).filename().string().substr(0, 14);
    }
    // The flags are compared as a whole number, so an added move flag fails the test too.
    if (call.op == "move") step += " " + std::to_string(call.flags);
    steps.push_back(step);
    return base::Error();
  });
  const ProxyJournal j{1, "127.0.0.1:7890", true, "corp:3128", 1, true, 1};
  ASSERT_FALSE(writeProxyJournal(hooked, env.dir.path(), j));
  EXPECT_EQ(steps,
            (std::vector<std::string>{"open .system-proxy-", "write", "sync", "close", "move 8"}));
  EXPECT_EQ(readFileBytes(path), *encodeProxyJournal(j));
  EXPECT_EQ(directoryNames(env.dir.path()), std::vector<std::string>{"system-proxy-restore.json"});

  // A second journal never replaces the first.
  const ProxyJournal other{1, "127.0.0.1:9999", false, "", 0, false, 0};
  // The existing journal holds the user's real settings, and overwriting it would lose them. The
  // refused write must also clean up its temporary file, which the directory listing below shows.
  base::Error err = writeProxyJournal(*env.ports.files, env.dir.path(), other);
  EXPECT_TRUE(base::is(err, platform::errors::exist)) << err.text();
  EXPECT_EQ(readFileBytes(path), *encodeProxyJournal(j));
  EXPECT_EQ(directoryNames(env.dir.path()), std::vector<std::string>{"system-proxy-restore.json"});
}

// Fails one step of the write at a time, from opening the temporary file to moving it into place.
// The listing must be empty after each, so neither the temporary file nor the journal remains, and
// the next round starts from an empty directory.
TEST_F(Journal, WriteFailuresLeaveNoFileBehind) {
  const ProxyJournal j{1, "127.0.0.1:7890", false, "", 0, false, 0};
  for (const char* failing : {"open", "write", "sync", "close", "move"}) {
    SCOPED_TRACE(failing);
    HookedFiles hooked(*env.ports.files, [&](const PortCall& call) {
      return call.op == failing ? injected : base::Error();
    });
    base::Error err = writeProxyJournal(hooked, env.dir.path(), j);
    // Uses base::is rather than equality, so the write may add context as long as the cause can
    // still be found.
    EXPECT_TRUE(base::is(err, injected)) << err.text();
    EXPECT_TRUE(directoryNames(env.dir.path()).empty());
  }
}

// --- enable and recover: the ownership states -------------------------------------------------

struct RegistryValue {
  // The value's text in UTF-8.
  std::string data;
  // The registry type: 1 is REG_SZ and 2 is REG_EXPAND_SZ.
  std::uint32_t type;
};

// What the user does between enabling and recovery: nothing, set another server, or set
// ProxyEnable to 0 with the client's server still in place.
enum class UserChange { none, otherServer, switchedOff };

// One round of enabling, a possible change by the user, and recovery. An empty optional means that
// the value does not exist, which differs from an empty string or 0.
struct StateCase {
  const char* name;
  std::optional<RegistryValue> server;  // before enabling
  std::optional<std::uint32_t> enable;
  UserChange change;
  std::optional<RegistryValue> serverAfter;  // after recovery
  std::optional<std::uint32_t> enableAfter;
  // False where recovery leaves the registry alone, as there is then no change to announce.
  bool refreshedOnRecovery;
};

// Ownership hangs on ProxyServer still being the client's address. In "taken back" the user's
// user:8888 replaced it, so recovery keeps that server and ProxyEnable 1 instead of restoring
// corp:3128 and 0. In "owned, switched off" the server is still the client's and goes back to
// corp:3128, but the user's 0 stays although the journal says 1. With nothing set before, the
// server is deleted and the 0 stays as well.
const StateCase stateCases[] = {
    {"free, nothing set", std::nullopt, std::nullopt, UserChange::none, std::nullopt, std::nullopt,
     true},
    {"free, proxy off", RegistryValue{"corp:3128", 1}, 0u, UserChange::none,
     RegistryValue{"corp:3128", 1}, 0u, true},
    {"free, proxy on", RegistryValue{"corp:3128", 1}, 1u, UserChange::none,
     RegistryValue{"corp:3128", 1}, 1u, true},
    {"expandable server", RegistryValue{"%PROXY%:3128", 2}, 1u, UserChange::none,
     RegistryValue{"%PROXY%:3128", 2}, 1u, true},
    {"server without enable", RegistryValue{"http=a:1;https=b:2", 1}, std::nullopt,
     UserChange::none, RegistryValue{"http=a:1;https=b:2", 1}, std::nullopt, true},
    {"enable without server", std::nullopt, 0u, UserChange::none, std::nullopt, 0u, true},
    {"taken back", RegistryValue{"corp:3128", 1}, 0u, UserChange::otherServer,
     RegistryValue{"user:8888", 1}, 1u, false},
    {"taken back from nothing", std::nullopt, std::nullopt, UserChange::otherServer,
     RegistryValue{"user:8888", 1}, 1u, false},
    {"owned, switched off", RegistryValue{"corp:3128", 1}, 1u, UserChange::switchedOff,
     RegistryValue{"corp:3128", 1}, 0u, true},
    {"owned, switched off, nothing before", std::nullopt, std::nullopt, UserChange::switchedOff,
     std::nullopt, 0u, true},
};

// Runs each test on the backends that testing::backends() lists. The members are public because
// the change functions in a table below take the fixture as a parameter.
class SystemProxy : public ::testing::TestWithParam<Backend> {
 public:
  SystemProxy() : env(GetParam()) {}

  std::string journalPath() const { return env.file(std::string(proxyJournalFileName)); }

  // Erases the value when none is given, so what an earlier case left behind cannot leak into the
  // next.
  void put(std::string_view name, const std::optional<RegistryValue>& v) {
    if (v)
      env.registry->setString(name, v->data, v->type);
    else
      env.registry->erase(name);
  }
  void putEnable(const std::optional<std::uint32_t>& v) {
    if (v)
      env.registry->setDword(proxyEnableValue, *v);
    else
      env.registry->erase(proxyEnableValue);
  }
  // Compares presence, text and type; a server restored as REG_SZ instead of REG_EXPAND_SZ would
  // no longer have its variables expanded. A failed ASSERT leaves this helper but not the calling
  // test.
  void expectServer(const std::optional<RegistryValue>& v) {
    auto got = env.registry->get(proxyServerValue);
    ASSERT_EQ(got.has_value(), v.has_value());
    if (v) {
      EXPECT_EQ(got->data, v->data);
      EXPECT_EQ(got->type, v->type);
    }
  }
  // The type is checked along with the bytes, so a number stored as a string or QWORD does not
  // pass for the DWORD.
  void expectEnable(const std::optional<std::uint32_t>& v) {
    auto got = env.registry->get(proxyEnableValue);
    ASSERT_EQ(got.has_value(), v.has_value());
    if (v) {
      EXPECT_EQ(got->type, platform::regDword);
      EXPECT_EQ(got->data, dword(*v));
    }
  }
  // ProxyServer as REG_SZ: the UTF-16 data itself in the real registry, or the port's reading
  // of it in the fake one.
  void putStoredServer(const std::u16string& stored, const std::string& read) {
#ifdef _WIN32
    // The cast succeeds for the real scratch key alone. It is written through the Windows API
    // because an unpaired surrogate has no valid UTF-8 form and could not pass through a UTF-8
    // string.
    if (auto* scratch = dynamic_cast<testsupport::ScratchRegistryFixture*>(env.registry.get())) {
      // REG_SZ data includes its terminating null, and the size is given in bytes: corp:3128 has 9
      // characters, so 10 units or 20 bytes are stored.
      std::u16string data = stored + u'\0';
      ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, base::win::widen(scratch->path()).c_str(),
                                L"ProxyServer", REG_SZ, data.data(),
                                static_cast<DWORD>(data.size() * sizeof(char16_t))),
                ERROR_SUCCESS);
      return;
    }
#endif
    (void)stored;
    // The fake has no UTF-16 layer, so it is given the text that the port would have read.
    env.registry->setString(proxyServerValue, read);
  }
  // ProxyServer's type and stored bytes, for "exactly as before" checks.
  std::string storedServer() {
#ifdef _WIN32
    // Reads the bytes past the port, which turns different broken surrogates into the same U+FFFD
    // and so could hide a change.
    if (auto* scratch = dynamic_cast<testsupport::ScratchRegistryFixture*>(env.registry.get())) {
      DWORD type = 0, size = 0;
      const std::wstring key = base::win::widen(scratch->path());
      // Asks for the type and size first. RRF_NOEXPAND keeps a REG_EXPAND_SZ value as stored, with
      // %PROXY% unexpanded.
      if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"ProxyServer", RRF_RT_ANY | RRF_NOEXPAND,
                       &type, nullptr, &size) != ERROR_SUCCESS)
        return "-";
      std::string bytes(size, '\0');
      if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"ProxyServer", RRF_RT_ANY | RRF_NOEXPAND,
                       &type, bytes.data(), &size) != ERROR_SUCCESS)
        return "-";
      // The second call sets size to the bytes really copied, which can be fewer than the first
      // call reported.
      bytes.resize(size);
      return std::to_string(type) + ":" + base::hexEncode(bytes);
    }
#endif
    auto v = env.registry->get(proxyServerValue);
    return v ? std::to_string(v->type) + ":" + base::hexEncode(v->data) : "-";
  }
  // Everything the operations may touch, for "nothing changed" checks.
  std::string snapshot() {
    // Each value is written as type:data, or "-" when it does not exist, so an empty REG_SZ ("1:")
    // and a deleted value give different snapshots. The journal's bytes are added last.
    std::string s;
    for (std::string_view name : {autoConfigUrlValue, proxyServerValue, proxyEnableValue}) {
      auto v = env.registry->get(name);
      s += std::string(name) + "=" + (v ? std::to_string(v->type) + ":" + v->data : "-") + ";";
    }
    return s + "journal=" + (fileExists(journalPath()) ? readFileBytes(journalPath()) : "-");
  }

  StateEnv env;
};

// The name function labels each test instance with its backend.
INSTANTIATE_TEST_SUITE_P(Backends, SystemProxy, ::testing::ValuesIn(testing::backends()),
                         testing::backendName);

// Takes each case through the whole cycle and checks the registry, the journal and the
// notifications after both enabling and recovery.
TEST_P(SystemProxy, OwnershipStates) {
  for (const StateCase& c : stateCases) {
    SCOPED_TRACE(c.name);
    put(proxyServerValue, c.server);
    putEnable(c.enable);
    // Cleared here and again before each recovery, so that each comparison sees the notifications
    // of one operation.
    env.options.options.clear();

    ASSERT_FALSE(enableSystemProxy(env.ports, env.dir.path(), 7890));
    // The client's address is written as REG_SZ even where the user's server was REG_EXPAND_SZ;
    // the old type survives in the journal.
    expectServer(RegistryValue{"127.0.0.1:7890", platform::regSz});
    expectEnable(1u);
    EXPECT_EQ(env.options.options, refreshed);
    auto journal = readProxyJournal(*env.ports.files, journalPath());
    ASSERT_TRUE(journal) << journal.error().text();
    // Absent values are journaled with their present flag false and an empty string or 0 beside
    // it.
    EXPECT_EQ(
        *journal,
        (ProxyJournal{1, "127.0.0.1:7890", c.server.has_value(), c.server ? c.server->data : "",
                      c.server ? c.server->type : 0u, c.enable.has_value(), c.enable.value_or(0)}));
    EXPECT_TRUE(systemProxyMatches(env.ports, env.dir.path(), 7890));
    // A match needs the very port that was enabled, not just any local address.
    EXPECT_FALSE(systemProxyMatches(env.ports, env.dir.path(), 7891));

    switch (c.change) {
      case UserChange::none:
        break;
      case UserChange::otherServer:
        // ProxyEnable stays 1 here, as it does when the user types in another server while the
        // proxy is on.
        env.registry->setString(proxyServerValue, "user:8888");
        break;
      case UserChange::switchedOff:
        env.registry->setDword(proxyEnableValue, 0);
        break;
    }
    // Either change by the user ends the match at once, although the journal is still there.
    if (c.change != UserChange::none) {
      EXPECT_FALSE(systemProxyMatches(env.ports, env.dir.path(), 7890));
    }

    env.options.options.clear();
    ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
    expectServer(c.serverAfter);
    expectEnable(c.enableAfter);
    // An empty list is expected where the user took the proxy back, since nothing was written.
    EXPECT_EQ(env.options.options,
              c.refreshedOnRecovery ? refreshed : std::vector<std::uint32_t>{});
    // The journal goes even when nothing was restored. If it stayed, a later recovery could act on
    // settings that are long out of date.
    EXPECT_FALSE(fileExists(journalPath()));
    EXPECT_FALSE(systemProxyMatches(env.ports, env.dir.path(), 7890));

    // Free: recovering again changes nothing.
    const std::string before = snapshot();
    env.options.options.clear();
    ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(env.options.options.empty());
  }
}

TEST_P(SystemProxy, EnablingAgainRecoversFirst) {
  env.registry->setString(proxyServerValue, "corp:3128");
  env.registry->setDword(proxyEnableValue, 0);
  ASSERT_FALSE(enableSystemProxy(env.ports, env.dir.path(), 7890));
  ASSERT_FALSE(enableSystemProxy(env.ports, env.dir.path(), 20000));
  expectServer(RegistryValue{"127.0.0.1:20000", platform::regSz});
  auto journal = readProxyJournal(*env.ports.files, journalPath());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->server, "corp:3128");
  EXPECT_EQ(journal->enabled, 0u);
  EXPECT_TRUE(systemProxyMatches(env.ports, env.dir.path(), 20000));
  EXPECT_FALSE(systemProxyMatches(env.ports, env.dir.path(), 7890));
  ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
  expectServer(RegistryValue{"corp:3128", platform::regSz});
  expectEnable(0u);
}

// Counting hooks on both the files and the registry show that a bad port is refused before either
// is reached. The range is the one the journal accepts, so an accepted port can be read back
// later.
TEST_P(SystemProxy, PortsOutsideTheRangeAreRefusedBeforeAnythingIsTouched) {
  for (int port : {1023, 65536, 0, -1, 80}) {
    SCOPED_TRACE(port);
    int calls = 0;
    HookedFiles files(*env.ports.files, [&](const PortCall&) {
      ++calls;
      return base::Error();
    });
    testsupport::HookedInternetSettings settings(*env.ports.internetSettings, [&](const PortCall&) {
      ++calls;
      return base::Error();
    });
    // A copy with two pointers swapped; env.ports keeps the unhooked ports for the last loop.
    platform::Ports ports = env.ports;
    ports.files = &files;
    ports.internetSettings = &settings;
    EXPECT_EQ(enableSystemProxy(ports, env.dir.path(), port), errors::proxyChangeFailed);
    EXPECT_EQ(calls, 0);
  }
  // Both ends of the range work. The second call runs with the first one's journal in place and so
  // recovers before it enables.
  for (int port : {1024, 65535}) EXPECT_FALSE(enableSystemProxy(env.ports, env.dir.path(), port));
}

// A script counts as in use when its address holds more than white space. Blank text is treated
// like an absent value, including tabs, line breaks and the ideographic space U+3000.
TEST_P(SystemProxy, AnAutomaticConfigurationScriptBlocksEnabling) {
  struct Case {
    std::optional<RegistryValue> script;
    base::Error expected;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {RegistryValue{"", 1}, {}},
      {RegistryValue{"  ", 1}, {}},
      {RegistryValue{" \t\r\n\u3000", 2}, {}},
      {RegistryValue{"http://wpad/proxy.pac", 1}, errors::proxyScriptInUse},
      {RegistryValue{"  file://C:/p.pac ", 2}, errors::proxyScriptInUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script ? c.script->data : "absent");
    put(autoConfigUrlValue, c.script);
    env.registry->setString(proxyServerValue, "corp:3128");
    const std::string before = snapshot();
    base::Error err = enableSystemProxy(env.ports, env.dir.path(), 7890);
    EXPECT_EQ(err, c.expected) << err.text();
    // A refusal must leave the registry and the journal's absence as they were. After a success,
    // recovery clears the journal so that the next case starts free.
    if (c.expected) {
      EXPECT_EQ(snapshot(), before);
    } else {
      ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
    }
  }
  EXPECT_EQ(errors::proxyScriptInUse.text(),
            "Windows 正在使用代理配置脚本，暂无法启用本地系统代理");
}

// ProxyEnable must be a DWORD and the other two values strings. The journal has no field for
// ProxyEnable's type, so a QWORD 1 or a string "1" could not be put back as it was, even though
// its number could be read.
TEST_P(SystemProxy, ValuesOfAnotherTypeAreRefusedBeforeAnyJournal) {
  struct Case {
    const char* name;
    std::string_view value;
    std::uint32_t type;
    std::string data;
  };
  // The binary texts give their length explicitly, because a plain C string would end at the first
  // zero byte.
  const Case cases[] = {
      {"ProxyEnable as QWORD", proxyEnableValue, platform::regQword,
       std::string("\1\0\0\0\0\0\0\0", 8)},
      {"ProxyEnable as string", proxyEnableValue, platform::regSz, "1"},
      {"ProxyEnable as binary", proxyEnableValue, platform::regBinary, std::string("\1\0\0\0", 4)},
      {"ProxyServer as DWORD", proxyServerValue, platform::regDword, dword(1)},
      {"ProxyServer as multi-string", proxyServerValue, platform::regMultiSz, "a"},
      {"AutoConfigURL as DWORD", autoConfigUrlValue, platform::regDword, dword(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view name : {autoConfigUrlValue, proxyServerValue, proxyEnableValue})
      env.registry->erase(name);
    // Writes type and bytes unchecked, which the typed setters cannot do.
    env.registry->setRaw(c.value, c.type, c.data);
    const std::string before = snapshot();
    EXPECT_EQ(enableSystemProxy(env.ports, env.dir.path(), 7890), errors::proxyChangeFailed);
    EXPECT_EQ(snapshot(), before);
    // The snapshot covers the journal by its final name; the listing also catches a leftover
    // temporary file.
    EXPECT_TRUE(directoryNames(env.dir.path()).empty());
  }
}

// The journal of the previous server must read back, or the change could never be undone.
TEST_P(SystemProxy, AServerWhoseJournalWouldBeTooLargeIsRefusedBeforeAnythingIsWritten) {
  // Must agree with what the loop below sets up. Another number of port digits, a two-digit type
  // or an absent ProxyEnable ("false" is a byte longer than "true") would change the frame and
  // shift the exact-fit cases.
  const ProxyJournal empty{1, "127.0.0.1:7890", true, "", platform::regSz, true, 0};
  // Bytes of the journal besides the server's own text.
  const std::size_t frame = encodeProxyJournal(empty)->size();
  // The frame is 127 bytes, trailing newline included. With a limit of 65536 that leaves 65409
  // bytes for the server: 65409 ASCII letters, or 10901 ampersands taking 65406 bytes and making a
  // journal of 65533.
  const std::size_t room = maxProxyJournalSize - frame;
  struct Case {
    const char* name;
    std::string server;
    std::size_t journalSize;  // 0 when it does not fit
  };
  auto times = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // The limit applies to the encoded text, not to the server's length. 11,000 ampersands are a
  // short string but take 66,000 bytes once escaped, and 22,000 CJK characters take the same in
  // UTF-8.
  const Case cases[] = {
      {"11,000 ampersands (six bytes each)", times("&", 11000), 0},
      {"22,000 CJK characters (three bytes each)", times("代", 22000), 0},
      {"70,000 ASCII bytes", std::string(70000, 'a'), 0},
      {"ASCII filling the journal exactly", std::string(room, 'a'), maxProxyJournalSize},
      {"one ASCII byte more", std::string(room + 1, 'a'), 0},
      {"as many ampersands as fit", times("&", room / 6), frame + room / 6 * 6},
      {"one ampersand more", times("&", room / 6 + 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journalPath());
    for (std::string_view name : {autoConfigUrlValue, proxyServerValue, proxyEnableValue})
      env.registry->erase(name);
    env.registry->setString(proxyServerValue, c.server);
    env.registry->setDword(proxyEnableValue, 0);
    const std::string before = snapshot();
    env.options.options.clear();
    base::Error err = enableSystemProxy(env.ports, env.dir.path(), 7890);
    if (c.journalSize == 0) {
      EXPECT_EQ(err, errors::proxyChangeFailed) << err.text();
      // Compared inside EXPECT_TRUE so that a failure prints the message instead of two strings of
      // some 65,000 bytes.
      EXPECT_TRUE(snapshot() == before) << "the registry or the journal changed";
      EXPECT_TRUE(directoryNames(env.dir.path()).empty()) << "not even a temporary file";
      EXPECT_TRUE(env.options.options.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    // The exact size shows that the case really sits at the edge and that the frame above was
    // computed correctly.
    EXPECT_EQ(readFileBytes(journalPath()).size(), c.journalSize);
    ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
    EXPECT_TRUE(snapshot() == before) << "the registry or the journal changed";
  }
}

// A server that the registry port cannot hand over exactly (an unpaired UTF-16 surrogate arrives
// as U+FFFD) would be restored as something the user never had: the change is refused instead.
TEST_P(SystemProxy, AServerThatWouldNotComeBackExactlyIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::u16string stored;  // the UTF-16 data in the registry (system backend)
    std::string read;       // what the port reads from it (fake backend)
    bool restorable;
  };
  // Each case gives the same server twice, as stored and as read, so both backends should end the
  // same way. The pair D83D DE00 is a valid U+1F600 and must survive, while the same two kinds of
  // unit in reverse order are two separate errors and read as two U+FFFD.
  const Case cases[] = {
      {"unpaired high surrogate", u"corp\xD800:3128", "corp\uFFFD:3128", false},
      {"unpaired low surrogate", u"corp\xDC00:3128", "corp\uFFFD:3128", false},
      {"surrogates in the wrong order", u"corp\xDE00\xD83D:3128", "corp\uFFFD\uFFFD:3128", false},
      {"surrogate at the end", u"corp:3128\xD83D", "corp:3128\uFFFD", false},
      // Indistinguishable from a replaced surrogate once read, so refused as well.
      {"U+FFFD itself", u"corp\xFFFD:3128", "corp\uFFFD:3128", false},
      {"a surrogate pair", u"corp\xD83D\xDE00:3128", "corp\U0001F600:3128", true},
      {"CJK", u"代理:3128", "代理:3128", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journalPath());
    for (std::string_view name : {autoConfigUrlValue, proxyServerValue, proxyEnableValue})
      env.registry->erase(name);
    putStoredServer(c.stored, c.read);
    env.registry->setDword(proxyEnableValue, 1);
    // The raw bytes show whether the stored value itself is unchanged; the snapshot adds the other
    // values and the journal as seen through the fixture.
    const std::string before = storedServer();
    const std::string beforeAll = snapshot();
    base::Error err = enableSystemProxy(env.ports, env.dir.path(), 7890);
    if (!c.restorable) {
      EXPECT_EQ(err, errors::proxyChangeFailed) << err.text();
      EXPECT_EQ(storedServer(), before);
      EXPECT_EQ(snapshot(), beforeAll);
      EXPECT_TRUE(directoryNames(env.dir.path()).empty());
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
    EXPECT_EQ(storedServer(), before);
    EXPECT_EQ(snapshot(), beforeAll);
  }
}

// The registry is set up to look as if the client owned it, but without a valid journal the
// previous server is unknown. Recovery must therefore change nothing and keep the file, rather
// than guess or delete it.
TEST_P(SystemProxy, AJournalThatIsNotValidIsStuck) {
  env.registry->setString(proxyServerValue, "127.0.0.1:7890");
  env.registry->setDword(proxyEnableValue, 1);
  // A bad address in valid JSON, cut-off JSON, and a file one byte over the size limit.
  for (const std::string& bad :
       {withAddress("127.0.0.1:07890"), std::string("{"), std::string(65537, ' ')}) {
    writeFileBytes(journalPath(), bad);
    const std::string before = snapshot();
    EXPECT_EQ(recoverSystemProxy(env.ports, env.dir.path()), errors::proxyRestoreFailed);
    EXPECT_EQ(snapshot(), before);
    // Enabling recovers first, so it reports the restore error and not the change error, and it
    // cannot replace the bad journal.
    EXPECT_EQ(enableSystemProxy(env.ports, env.dir.path(), 7890), errors::proxyRestoreFailed);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(systemProxyMatches(env.ports, env.dir.path(), 7890));
  }
  EXPECT_EQ(errors::proxyRestoreFailed.text(), "无法恢复 Windows 系统代理");
}

// A match needs all of this together: a valid journal for the asked port, ProxyServer holding the
// client's address, and ProxyEnable as a DWORD 1. Each case breaks one of them after a normal
// enabling.
TEST_P(SystemProxy, MatchesOnlyForAValidJournalOfThatPortAndAnEnabledProxy) {
  struct Case {
    const char* name;
    std::function<void(SystemProxy&)> change;
    int port;
    bool matches;
  };
  const Case cases[] = {
      {"as enabled", [](SystemProxy&) {}, 7890, true},
      {"another port", [](SystemProxy&) {}, 7891, false},
      {"proxy off", [](SystemProxy& t) { t.env.registry->setDword(proxyEnableValue, 0); }, 7890,
       false},
      {"enable as QWORD 1", [](SystemProxy& t) { t.env.registry->setQword(proxyEnableValue, 1); },
       7890, false},
      {"enable deleted", [](SystemProxy& t) { t.env.registry->erase(proxyEnableValue); }, 7890,
       false},
      {"other server", [](SystemProxy& t) { t.env.registry->setString(proxyServerValue, "x:1"); },
       7890, false},
      {"server deleted", [](SystemProxy& t) { t.env.registry->erase(proxyServerValue); }, 7890,
       false},
      {"journal gone", [](SystemProxy& t) { std::filesystem::remove(t.journalPath()); }, 7890,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases leave the proxy enabled and its journal in place. Removing the journal first keeps the
    // next enabling from recovering a state that the previous case altered on purpose.
    std::filesystem::remove(journalPath());
    env.registry->erase(proxyServerValue);
    env.registry->erase(proxyEnableValue);
    ASSERT_FALSE(enableSystemProxy(env.ports, env.dir.path(), 7890));
    c.change(*this);
    const std::string before = snapshot();
    // Collects the access rights of each key opening, to show that the check asks for read access
    // alone. Cases that are decided without opening the key leave the list empty and pass the loop
    // below.
    std::vector<std::uint32_t> access;
    testsupport::HookedInternetSettings settings(*env.ports.internetSettings,
                                                 [&](const PortCall& call) {
                                                   if (call.op == "openKey")
                                                     access.push_back(call.flags);
                                                   return base::Error();
                                                 });
    platform::Ports ports = env.ports;
    ports.internetSettings = &settings;
    EXPECT_EQ(systemProxyMatches(ports, env.dir.path(), c.port), c.matches);
    EXPECT_EQ(snapshot(), before);
    for (std::uint32_t a : access)
      EXPECT_EQ(a, static_cast<std::uint32_t>(platform::KeyAccess::query));
  }
}

// --- failures that need the fakes -------------------------------------------------------------

class SystemProxyFaults : public ::testing::Test {
 public:
  std::string journalPath() const { return env.file(std::string(proxyJournalFileName)); }
  StateEnv env;
  // Valid because env is built with its default fake backend, which sets fakeRegistry. It must
  // stay below env, which is initialized first.
  testsupport::FakeRegistry& registry = *env.fakeRegistry;
};

// The open error stays set until it is cleared, so the test can enable normally in between. When
// recovery cannot open the key, the journal must remain for a later attempt, and the match check
// answers false instead of failing.
TEST_F(SystemProxyFaults, KeyThatCannotBeOpened) {
  registry.openError = injected;
  EXPECT_EQ(enableSystemProxy(env.ports, env.dir.path(), 7890), errors::proxyChangeFailed);
  EXPECT_TRUE(directoryNames(env.dir.path()).empty());

  registry.openError = {};
  ASSERT_FALSE(enableSystemProxy(env.ports, env.dir.path(), 7890));
  registry.openError = injected;
  EXPECT_EQ(recoverSystemProxy(env.ports, env.dir.path()), errors::proxyRestoreFailed);
  EXPECT_TRUE(fileExists(journalPath()));
  EXPECT_FALSE(systemProxyMatches(env.ports, env.dir.path(), 7890));
}

// Bytes the port's UTF-8 cannot carry are refused as well (a fake registry can hold them).
TEST_F(SystemProxyFaults, AServerThatIsNotUtf8IsRefused) {
  // ED A0 80 is the surrogate U+D800 encoded as if it were a character, which UTF-8 forbids, and
  // the byte FF never occurs in UTF-8.
  for (const std::string& server : {std::string("corp\xED\xA0\x80:3128"), std::string("\xFF")}) {
    registry.setRaw(proxyServerValue, platform::regSz, server);
    // A count of changes also catches a value that was written and then put back, which comparing
    // the final data would not.
    const int changes = registry.changes;
    EXPECT_EQ(enableSystemProxy(env.ports, env.dir.path(), 7890), errors::proxyChangeFailed);
    EXPECT_EQ(registry.changes, changes);
    EXPECT_EQ(registry.get(proxyServerValue)->data, server);
    EXPECT_TRUE(directoryNames(env.dir.path()).empty());
  }
}

// A recovery with nothing to do succeeds without touching the registry, even if the key could not
// be opened.
TEST_F(SystemProxyFaults, NoJournalMeansTheRegistryIsNotEvenOpened) {
  ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
  EXPECT_EQ(registry.opens, 0);
}

// The move is the last step of writing the journal, so this fails as late as possible and the
// registry must still be untouched. This fixes the order: the registry may change once the journal
// is in place, since otherwise a crash between the two would lose the user's settings.
TEST_F(SystemProxyFaults, JournalThatCannotBeWrittenChangesNothing) {
  registry.setString(proxyServerValue, "corp:3128");
  HookedFiles files(*env.ports.files, [](const PortCall& call) {
    return call.op == "move" ? injected : base::Error();
  });
  platform::Ports ports = env.ports;
  ports.files = &files;
  const int changes = registry.changes;
  EXPECT_EQ(enableSystemProxy(ports, env.dir.path(), 7890), errors::proxyChangeFailed);
  EXPECT_EQ(registry.changes, changes);
  EXPECT_EQ(registry.get(proxyServerValue)->data, "corp:3128");
  EXPECT_TRUE(directoryNames(env.dir.path()).empty());
}

// When a registry write fails after the journal was written, enabling runs the recovery itself. It
// reports the change error alone if that worked, and both errors if it did not.
TEST_F(SystemProxyFaults, AFailedRegistryWriteIsUndone) {
  struct Case {
    const char* failing;
    std::optional<std::uint32_t> enableBefore;
    bool recoveryFails;
  };
  // If ProxyServer fails, the user's server is still there, so recovery finds nothing of its own
  // and drops the journal. If ProxyEnable fails, ProxyServer already holds the client's address
  // and must be put back; an absent or 0 ProxyEnable counts as switched off and needs no write.
  const Case cases[] = {
      {"ProxyServer", std::nullopt, false},
      {"ProxyServer", 1u, false},
      {"ProxyEnable", std::nullopt, false},
      {"ProxyEnable", 0u, false},
      // The enable value was 1 already, so the recovery must write it back and cannot.
      {"ProxyEnable", 1u, true},
  };
  for (const Case& c : cases) {
    // The 99 is a label for an absent value in the trace.
    SCOPED_TRACE(::testing::Message() << c.failing << " " << c.enableBefore.value_or(99));
    std::filesystem::remove(journalPath());
    registry.failingValues.clear();
    // An expandable string, so the checks at the end also show that the type was restored.
    registry.setString(proxyServerValue, "corp:3128", platform::regExpandSz);
    if (c.enableBefore)
      registry.setDword(proxyEnableValue, *c.enableBefore);
    else
      registry.erase(proxyEnableValue);
    // Each attempt to change a value named in this set fails until the set is cleared.
    registry.failingValues.insert(c.failing);
    env.options.options.clear();

    base::Error err = enableSystemProxy(env.ports, env.dir.path(), 7890);
    EXPECT_TRUE(base::is(err, errors::proxyChangeFailed)) << err.text();
    if (c.recoveryFails) {
      // Both errors can be found in the combined one, whose text has one line for each.
      EXPECT_TRUE(base::is(err, errors::proxyRestoreFailed));
      EXPECT_EQ(err.text(), "无法修改 Windows 系统代理\n无法恢复 Windows 系统代理");
      // Still pointing at the client, so the journal must stay to restore it later.
      EXPECT_EQ(registry.get(proxyServerValue)->data, "127.0.0.1:7890");
      EXPECT_TRUE(fileExists(journalPath()));
      // With the fault gone, the kept journal is enough to finish the job.
      registry.failingValues.clear();
      ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
    } else {
      EXPECT_EQ(err, errors::proxyChangeFailed);
      EXPECT_FALSE(fileExists(journalPath()));
    }
    EXPECT_EQ(registry.get(proxyServerValue)->data, "corp:3128");
    EXPECT_EQ(registry.get(proxyServerValue)->type, platform::regExpandSz);
    EXPECT_EQ(registry.get(proxyEnableValue).has_value(), c.enableBefore.has_value());
    if (c.enableBefore) {
      EXPECT_EQ(registry.get(proxyEnableValue)->data, dword(*c.enableBefore));
    }
  }
}

// A failed recovery must keep the journal, as it is the one record of what to restore. A
// ProxyServer of another type is an error here, not a sign that the user took the proxy back.
TEST_F(SystemProxyFaults, RecoveryFailuresKeepTheJournal) {
  struct Case {
    const char* name;
    std::function<void(SystemProxyFaults&)> breakIt;
  };
  const Case cases[] = {
      {"ProxyServer of another type",
       [](SystemProxyFaults& t) { t.registry.setDword(proxyServerValue, 1); }},
      {"ProxyEnable of another type",
       [](SystemProxyFaults& t) { t.registry.setRaw(proxyEnableValue, platform::regSz, "1"); }},
      {"ProxyEnable cannot be restored",
       [](SystemProxyFaults& t) { t.registry.failingValues.insert("ProxyEnable"); }},
      {"ProxyServer cannot be restored",
       [](SystemProxyFaults& t) { t.registry.failingValues.insert("ProxyServer"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry.failingValues.clear();
    registry.erase(proxyServerValue);
    registry.erase(proxyEnableValue);
    ASSERT_FALSE(enableSystemProxy(env.ports, env.dir.path(), 7890));
    c.breakIt(*this);
    EXPECT_EQ(recoverSystemProxy(env.ports, env.dir.path()), errors::proxyRestoreFailed);
    EXPECT_TRUE(fileExists(journalPath()));
    // Clears up for the next case: with ProxyServer erased, recovery sees that the proxy is no
    // longer the client's and just deletes the journal, whatever type ProxyEnable has by now.
    registry.failingValues.clear();
    registry.erase(proxyServerValue);
    ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
  }
}

// The journal is deleted after the registry is restored. In the reverse order, a failure in
// between would leave the client's address in place with no record of the old one.
TEST_F(SystemProxyFaults, AJournalThatCannotBeDeletedFailsTheRecovery) {
  ASSERT_FALSE(enableSystemProxy(env.ports, env.dir.path(), 7890));
  HookedFiles files(*env.ports.files, [](const PortCall& call) {
    return call.op == "remove" ? injected : base::Error();
  });
  platform::Ports ports = env.ports;
  ports.files = &files;
  EXPECT_EQ(recoverSystemProxy(ports, env.dir.path()), errors::proxyRestoreFailed);
  // The registry was restored all the same; the next recovery finds it taken back.
  EXPECT_FALSE(registry.get(proxyServerValue));
  ASSERT_FALSE(recoverSystemProxy(env.ports, env.dir.path()));
  EXPECT_FALSE(fileExists(journalPath()));
}

TEST(RefreshInternetOptions, SettingsChangedThenRefresh) {
  testsupport::RecordingInternetOptions options;
  refreshInternetOptions(options);
  EXPECT_EQ(options.options, refreshed);
}

#ifdef _WIN32
// The product's own key and wininet, in the test prefix's registry.
TEST(SystemProxyWindows, TheRealInternetSettingsKeyIsRestored) {
  testsupport::TempDir dir;
  platform::Ports ports = platform::systemPorts();
  platform::InternetSettings& settings = *ports.internetSettings;
  // Opened with write access to prepare the values; AutoConfigURL is deleted because a script
  // would block enabling. The same handle later reads what enabling and recovery wrote through
  // their own openings of the key.
  auto key = settings.open(platform::KeyAccess::querySet);
  ASSERT_TRUE(key) << key.error().text();
  (*key)->writeString(proxyServerValue, "before:1234", platform::regSz);
  (*key)->writeDword(proxyEnableValue, 0);
  (*key)->deleteValue(autoConfigUrlValue);

  ASSERT_FALSE(enableSystemProxy(ports, dir.path(), 7890));
  EXPECT_EQ((*key)->readString(proxyServerValue)->value, "127.0.0.1:7890");
  EXPECT_EQ((*key)->readInteger(proxyEnableValue)->value, 1u);
  EXPECT_TRUE(systemProxyMatches(ports, dir.path(), 7890));
  // Recovery must bring back both prepared values, before:1234 and 0, which differ from what
  // enabling wrote, so an omitted restore would show.
  ASSERT_FALSE(recoverSystemProxy(ports, dir.path()));
  EXPECT_EQ((*key)->readString(proxyServerValue)->value, "before:1234");
  EXPECT_EQ((*key)->readInteger(proxyEnableValue)->value, 0u);
  (*key)->deleteValue(proxyServerValue);
  (*key)->deleteValue(proxyEnableValue);
}
#endif

}  // namespace
}  // namespace state
