#include "state/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"
#include "startup_env.h"
#include "state/protected_files.h"
#include "state/runtime.h"
#include "support/ports/hooked_ports.h"

namespace state {
namespace {

using testing::Backend;
using testing::serviceLink;
using testing::StartupEnv;
using testsupport::directoryNames;
using testsupport::fileExists;
using testsupport::HookedFiles;
using testsupport::PortCall;
using testsupport::ProgramRun;
using testsupport::readFileBytes;
using testsupport::writeFileBytes;

const base::Error injected = base::Error::make("injected failure");
const std::string sid = "S-1-5-21-1111-2222-3333-1000";

std::string startupPath(const StartupEnv& env) {
  return env.file(std::string(startupFileName));
}

// --- the task definition ------------------------------------------------------------------------

TEST(TaskDefinition, IsTheSevenLineDocument) {
  const std::string path = "C:\\Program Files\\FerroWind VPN\\FerroWindVPN.exe";
  const std::string xml = taskDefinition(sid, path);
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      " <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>S-1-5-21-1111-2222-3333-1000"
      "</UserId></LogonTrigger></Triggers>\n"
      " <Principals><Principal id=\"LocalUser\"><UserId>S-1-5-21-1111-2222-3333-1000</UserId>"
      "<LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel></Principal>"
      "</Principals>\n"
      " <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
      "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>"
      "false</StopIfGoingOnBatteries><ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true"
      "</Enabled></Settings>\n"
      " <Actions Context=\"LocalUser\"><Exec><Command>C:\\Program Files\\FerroWind VPN\\"
      "FerroWindVPN.exe</Command><Arguments>--autostart</Arguments></Exec></Actions>\n"
      "</Task>";
  EXPECT_EQ(xml, expected);
  // Without the two SIDs and the path it is 753 bytes.
  EXPECT_EQ(xml.size(), 753 + 2 * sid.size() + path.size());
}

TEST(TaskDefinition, EscapesThePathAsXmlText) {
  struct Case {
    std::string path;
    std::string command;
  } cases[] = {
      {"C:\\A&B\\FerroWindVPN.exe", "C:\\A&amp;B\\FerroWindVPN.exe"},
      {"C:\\Bob's tools\\x.exe", "C:\\Bob&#39;s tools\\x.exe"},
      {"C:\\<dir>\\\"x\".exe", "C:\\&lt;dir&gt;\\&#34;x&#34;.exe"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      // Bytes that are not UTF-8, and characters XML cannot hold.
      {"C:\\\xff\xfe.exe", "C:\\\xEF\xBF\xBD\xEF\xBF\xBD.exe"},
      {"x\x01y\xEF\xBF\xBEz", "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},
      {"C:\\用户\\客户端.exe", "C:\\用户\\客户端.exe"},
  };
  for (const Case& c : cases) {
    const std::string xml = taskDefinition(sid, c.path);
    const std::size_t open = xml.find("<Command>") + 9, close = xml.find("</Command>");
    EXPECT_EQ(xml.substr(open, close - open), c.command) << c.path;
    EXPECT_EQ(xml.size(), 753 + 2 * sid.size() + c.command.size()) << c.path;
    // Still exactly seven lines: a line feed in the path never breaks one.
    EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 6) << c.path;
  }
}

// --- the options' JSON --------------------------------------------------------------------------

TEST(StartupJson, EncodesTheRecordInItsKeyOrder) {
  struct Case {
    StartupOptions options;
    std::string json;
  } cases[] = {
      {{}, R"({"enabled":false,"link":"","intent":false,"systemProxy":false})"},
      {{true, "https://h/sub/a", true, true, "global", true},
       R"({"enabled":true,"link":"https://h/sub/a","intent":true,"systemProxy":true,)"
       R"("mode":"global","tunDisabled":true})"},
      // An empty mode and a false tunDisabled leave their keys out, each on its own.
      {{false, "", false, true, "", true},
       R"({"enabled":false,"link":"","intent":false,"systemProxy":true,"tunDisabled":true})"},
      {{false, "", false, false, "direct", false},
       R"({"enabled":false,"link":"","intent":false,"systemProxy":false,"mode":"direct"})"},
      {{true, "https://h/sub/a?x=1&y=<>", false, false, "", false},
       R"({"enabled":true,"link":"https://h/sub/a?x=1\u0026y=\u003c\u003e","intent":false,)"
       R"("systemProxy":false})"},
  };
  for (const Case& c : cases) {
    auto json = encodeStartupOptions(c.options);
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json, c.json);
    auto back = decodeStartupOptions(*json);
    ASSERT_TRUE(back) << c.json;
    EXPECT_EQ(*back, c.options) << c.json;
  }
}

TEST(StartupJson, DecodesOnlyRecordsThatKeepTheRules) {
  const std::string link = serviceLink("abc");
  const std::string link4096 = "https://h/sub/" + std::string(4096 - 14, 'a');
  const std::string link4097 = link4096 + "a";
  struct Case {
    std::string json;
    bool ok;
    StartupOptions want;
  } cases[] = {
      {"{}", true, {}},
      {"null", true, {}},
      {R"({"enabled":true,"link":"","intent":false})", true, {true, "", false}},
      {R"({"enabled":true,"link":"","intent":true})", false, {}},
      {R"({"enabled":false,"link":")" + link + R"("})", false, {}},
      {R"({"enabled":false,"link":")" + link + R"(","intent":true})", false, {}},
      {R"({"enabled":true,"link":")" + link + R"(","intent":true})", true, {true, link, true}},
      {R"({"enabled":false,"link":"","systemProxy":true,"mode":"global","tunDisabled":true})",
       true,
       {false, "", false, true, "global", true}},
      {R"({"enabled":true,"link":")" + link4096 + R"("})", true, {true, link4096}},
      {R"({"enabled":true,"link":")" + link4097 + R"("})", false, {}},
      // Keys in any letter case; other keys are ignored; the mode is not checked here.
      {R"({"ENABLED":true,"Link":")" + link +
           R"(","INTENT":true,"systemproxy":true,"MODE":"bogus","TunDisabled":true,"x":[1]})",
       true,
       {true, link, true, true, "bogus", true}},
      {R"({"enabled":false,"enabled":true})", true, {true}},
      {R"({"enabled":null,"link":null,"mode":null})", true, {}},
      {R"({"enabled":"true"})", false, {}},
      {R"({"enabled":1})", false, {}},
      {R"({"link":5})", false, {}},
      {R"({"mode":false})", false, {}},
      {R"({"tunDisabled":"yes"})", false, {}},
      {"[]", false, {}},
      {R"("text")", false, {}},
      {"", false, {}},
      {"{", false, {}},
      {"{} {}", false, {}},
      {"\xEF\xBB\xBF{}", false, {}},
  };
  for (const Case& c : cases) {
    auto got = decodeStartupOptions(c.json);
    EXPECT_EQ(got.has_value(), c.ok) << c.json;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.json;
      EXPECT_TRUE(validStartupOptions(*got));
    } else {
      EXPECT_EQ(got.error(), errors::invalidStartupSettings) << c.json;
    }
  }
}

// --- startup.bin
// ----------------------------------------------------------------------------------

class StartupFile : public ::testing::TestWithParam<Backend> {
 protected:
  StartupFile() : env(GetParam()) {}

  // The plaintext sealed in startup.bin.
  std::string plaintext() {
    return testsupport::unsealRaw(*env.ports.protection, readFileBytes(startupPath(env)),
                                  startupStore.entropy);
  }
  // Seals bytes with a store's entropy directly, bypassing the record.
  void sealRaw(base::ByteView bytes, const ProtectedStore& store) {
    writeFileBytes(startupPath(env), testsupport::sealRaw(*env.ports.protection, bytes,
                                                          store.description, store.entropy));
  }

  StartupEnv env;
};

INSTANTIATE_TEST_SUITE_P(Backends, StartupFile, ::testing::ValuesIn(testing::backends()),
                         testing::backendName);

TEST_P(StartupFile, StoresSealedJsonAndLoadsItBack) {
  const StartupOptions records[] = {
      {},
      {true, "", false, true},
      {true, serviceLink("a") + "?k=1&m=<2>", true, false, "direct", true},
      {false, "", false, true, "global", true},
  };
  for (const StartupOptions& options : records) {
    ASSERT_FALSE(storeStartup(env.ports, env.root(), options));
    auto json = encodeStartupOptions(options);
    EXPECT_EQ(plaintext(), *json);
    auto loaded = loadStartup(env.ports, env.root());
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, options);
  }
  EXPECT_EQ(env.protection->descriptions.back(), "FerroWind VPN");
  if (env.fakeProtection) {
    EXPECT_EQ(env.fakeProtection->lastProtectEntropy, FW_STARTUP_ENTROPY);
    EXPECT_EQ(env.fakeProtection->lastProtectFlags, platform::protectUiForbidden);
    EXPECT_EQ(env.fakeProtection->lastUnprotectEntropy, FW_STARTUP_ENTROPY);
  }
  // Replaced atomically: no temporary file stays beside it.
  EXPECT_EQ(directoryNames(env.root()), std::vector<std::string>{"startup.bin"});
}

TEST_P(StartupFile, AMissingFileIsTheOpenError) {
  auto loaded = loadStartup(env.ports, env.root());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(base::is(loaded.error(), platform::errors::notExist)) << loaded.error().text();
}

TEST_P(StartupFile, RefusesFilesByTheirSizeBeforeUnsealing) {
  struct Case {
    std::size_t size;
    bool fixed;  // invalid startup settings without unsealing
  } cases[] = {{0, true}, {16384, true}, {20000, true}, {16383, false}, {1, false}};
  for (const Case& c : cases) {
    writeFileBytes(startupPath(env), std::string(c.size, '\x5a'));
    const int before = env.fakeProtection ? env.fakeProtection->unprotectCalls : 0;
    auto loaded = loadStartup(env.ports, env.root());
    ASSERT_FALSE(loaded) << c.size;
    // A file of an accepted size is handed to the system, whose error comes back unchanged.
    EXPECT_EQ(loaded.error() == errors::invalidStartupSettings, c.fixed) << c.size;
    if (env.fakeProtection) {
      EXPECT_EQ(env.fakeProtection->unprotectCalls - before, c.fixed ? 0 : 1) << c.size;
    }
  }
}

TEST_P(StartupFile, SealedBytesMustBeAValidRecord) {
  const std::string link = serviceLink("a");
  struct Case {
    std::string plaintext;
    bool ok;
  } cases[] = {
      {R"({"enabled":true,"link":")" + link + R"(","intent":true})", true},
      {"", false},
      {"not json", false},
      {R"({"enabled":false,"link":")" + link + R"("})", false},
      {R"({"enabled":true,"intent":true})", false},
  };
  for (const Case& c : cases) {
    sealRaw(c.plaintext, startupStore);
    auto loaded = loadStartup(env.ports, env.root());
    EXPECT_EQ(loaded.has_value(), c.ok) << c.plaintext;
    if (!loaded) {
      EXPECT_EQ(loaded.error(), errors::invalidStartupSettings) << c.plaintext;
    }
  }
}

TEST_P(StartupFile, ABlobOfAnotherStoreDoesNotOpen) {
  sealRaw(R"({"enabled":true})", configurationsStore);
  auto loaded = loadStartup(env.ports, env.root());
  ASSERT_FALSE(loaded);
  // The system's own error, not the record's.
  EXPECT_NE(loaded.error(), errors::invalidStartupSettings);
}

TEST(StartupFileFake, ABlobOfAnotherUserDoesNotOpen) {
  StartupEnv env;
  testsupport::FakeDataProtection other("S-1-5-21-9-9-9-1001");
  auto blob = other.protect(std::string_view(R"({"enabled":true})"), startupStore.description,
                            startupStore.entropy, platform::protectUiForbidden);
  ASSERT_TRUE(blob);
  writeFileBytes(startupPath(env), std::string(blob->view()));
  freeBlob(*blob);
  auto loaded = loadStartup(env.ports, env.root());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), testsupport::errors::fakeInvalidData);
}

TEST(StartupFileFake, ASealingErrorIsReturnedAndWritesNothing) {
  StartupEnv env;
  env.protection->hook = [](std::string_view) { return injected; };
  EXPECT_EQ(storeStartup(env.ports, env.root(), {true}), injected);
  EXPECT_TRUE(directoryNames(env.root()).empty());
}

// --- task identity and schtasks.exe ------------------------------------------------------------

TEST(TaskIdentity, IsThePrefixAndTheUsersSid) {
  StartupEnv env;
  auto identity = taskIdentity(env.ports);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->name, "FerroWindVPN-S-1-5-21-1111-2222-3333-1000");
  EXPECT_EQ(identity->sid, sid);

  // The name differs between users.
  env.system.sid = "S-1-5-21-1111-2222-3333-1001";
  EXPECT_EQ(taskIdentity(env.ports)->name, "FerroWindVPN-S-1-5-21-1111-2222-3333-1001");

  env.system.sidError = injected;
  auto failed = taskIdentity(env.ports);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), injected);
}

TEST(TaskCommand, RunsTheSystemCopyHiddenUnderItsLimit) {
  StartupEnv env;
  const std::vector<std::string> args{"/Query", "/TN", "x y"};
  EXPECT_FALSE(taskCommand(env.ports, args));
  ASSERT_EQ(env.runner.runs.size(), 1u);
  const ProgramRun& run = env.runner.runs[0];
  EXPECT_EQ(run.program, platform::joinPath("C:\\Windows\\system32", "schtasks.exe"));
  EXPECT_EQ(run.args, args);
  EXPECT_EQ(run.timeout, std::chrono::seconds(12));

  // The program's failure (non-zero exit, killed, not started) is the command's.
  const base::Error failures[] = {
      base::Error::wrap(platform::errors::programFailed, "schtasks.exe: exit status 1"),
      base::Error::wrap(platform::errors::programKilled, "schtasks.exe: killed"), injected};
  for (const base::Error& failure : failures) {
    env.runner.answer = [&](const ProgramRun&) { return failure; };
    EXPECT_EQ(taskCommand(env.ports, args), failure);
  }
}

TEST(TaskCommand, WithoutTheSystemDirectoryNothingRuns) {
  StartupEnv env;
  env.system.systemDirError = injected;
  const std::vector<std::string> args{"/Query"};
  EXPECT_EQ(taskCommand(env.ports, args), injected);
  EXPECT_TRUE(env.runner.runs.empty());
}

// --- installStartupTask ------------------------------------------------------------------------

TEST(InstallStartupTask, CreatesTheTaskFromAFileInAScratchDirectory) {
  StartupEnv env;
  env.system.executable = "C:\\Tools & Co\\FerroWind's VPN\\FerroWindVPN.exe";
  std::string taskFile, contents;
  std::vector<std::string> during;
  env.runner.answer = [&](const ProgramRun& run) {
    taskFile = run.args.size() > 4 ? run.args[4] : "";
    contents = readFileBytes(taskFile);
    during = directoryNames(env.root());
    return base::Error();
  };
  ASSERT_FALSE(installStartupTask(env.ports, env.root()));

  ASSERT_EQ(env.runner.runs.size(), 1u);
  EXPECT_EQ(
      env.runner.runs[0].args,
      (std::vector<std::string>{"/Create", "/TN", "FerroWindVPN-" + sid, "/XML", taskFile, "/F"}));
  EXPECT_EQ(contents, taskDefinition(sid, env.system.executable));
  EXPECT_NE(contents.find("<Command>C:\\Tools &amp; Co\\FerroWind&#39;s VPN\\FerroWindVPN.exe"),
            std::string::npos);
  // task.xml sat in a fresh runtime directory of the data directory, gone afterwards.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(isRuntimeDirectory({during[0], true, false})) << during[0];
  EXPECT_EQ(taskFile, platform::joinPath(env.file(during[0]), "task.xml"));
  EXPECT_TRUE(directoryNames(env.root()).empty());
}

TEST(InstallStartupTask, EachFailureIsReturnedAndLeavesNoScratchDirectory) {
  struct Case {
    const char* name;
    std::function<void(StartupEnv&)> arrange;
    bool runs;
  } cases[] = {
      {"token", [](StartupEnv& e) { e.system.sidError = injected; }, false},
      {"executable path", [](StartupEnv& e) { e.system.executableError = injected; }, false},
      {"schtasks.exe",
       [](StartupEnv& e) { e.runner.answer = [](const ProgramRun&) { return injected; }; }, true},
  };
  for (const Case& c : cases) {
    StartupEnv env;
    c.arrange(env);
    EXPECT_EQ(installStartupTask(env.ports, env.root()), injected) << c.name;
    EXPECT_EQ(env.runner.runs.size(), c.runs ? 1u : 0u) << c.name;
    EXPECT_TRUE(directoryNames(env.root()).empty()) << c.name;
  }
}

TEST(InstallStartupTask, AFailedWriteOfTheDefinitionRunsNothing) {
  for (std::string_view op : {"open", "write", "close"}) {
    StartupEnv env;
    HookedFiles hooked(*env.ports.files, [&](const PortCall& call) {
      return call.op == op && call.path.ends_with("task.xml") ? injected : base::Error();
    });
    env.ports.files = &hooked;
    EXPECT_EQ(installStartupTask(env.ports, env.root()), injected) << op;
    EXPECT_TRUE(env.runner.runs.empty()) << op;
    EXPECT_TRUE(directoryNames(env.root()).empty()) << op;
  }
}

TEST(InstallStartupTask, AMissingDataDirectoryIsTheRuntimeError) {
  StartupEnv env;
  EXPECT_TRUE(installStartupTask(env.ports, env.file("missing")));
  EXPECT_TRUE(env.runner.runs.empty());
}

// --- removeStartupTask -------------------------------------------------------------------------

TEST(RemoveStartupTask, DeletesTheOptionsFirstAndTheTaskOnlyWhenAQueryFindsIt) {
  const base::Error exit1 =
      base::Error::wrap(platform::errors::programFailed, "schtasks.exe: exit status 1");
  const base::Error killed = base::Error::wrap(platform::errors::programKilled, "killed");
  const std::string name = "FerroWindVPN-" + sid;
  const std::vector<std::string> query{"/Query", "/TN", name};
  const std::vector<std::string> remove{"/Delete", "/TN", name, "/F"};
  struct Case {
    const char* name;
    bool startupFile;
    bool denyRemove;
    base::Error queryAnswer;
    base::Error deleteAnswer;
    std::vector<std::vector<std::string>> runs;
    base::Error result;
    bool fileAfter;
  } cases[] = {
      {"no task registered", true, false, exit1, {}, {query}, {}, false},
      {"query timed out", true, false, killed, {}, {query}, {}, false},
      {"task deleted", true, false, {}, {}, {query, remove}, {}, false},
      {"delete failed", true, false, {}, exit1, {query, remove}, exit1, false},
      {"no startup.bin", false, false, {}, {}, {query, remove}, {}, false},
      {"startup.bin cannot be deleted", true, true, {}, {}, {}, injected, true},
  };
  for (const Case& c : cases) {
    StartupEnv env;
    if (c.startupFile) {
      ASSERT_FALSE(storeStartup(env.ports, env.root(), {true}));
    }
    HookedFiles hooked(*env.ports.files, [&](const PortCall& call) {
      return c.denyRemove && call.op == "remove" && call.path.ends_with("startup.bin")
                 ? injected
                 : base::Error();
    });
    env.ports.files = &hooked;
    env.runner.answer = [&](const ProgramRun& run) {
      return run.args[0] == "/Query" ? c.queryAnswer : c.deleteAnswer;
    };
    EXPECT_EQ(removeStartupTask(env.ports, env.root()), c.result) << c.name;
    std::vector<std::vector<std::string>> runs;
    for (const ProgramRun& run : env.runner.runs) runs.push_back(run.args);
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(fileExists(startupPath(env)), c.fileAfter) << c.name;
  }
}

TEST(RemoveStartupTask, ATokenErrorComesAfterTheOptionsAreGone) {
  StartupEnv env;
  ASSERT_FALSE(storeStartup(env.ports, env.root(), {true}));
  env.system.sidError = injected;
  EXPECT_EQ(removeStartupTask(env.ports, env.root()), injected);
  EXPECT_FALSE(fileExists(startupPath(env)));
  EXPECT_TRUE(env.runner.runs.empty());
}

}  // namespace
}  // namespace state
