// The file system port of the running system (POSIX natively, Win32 under Wine).
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/ports.h"
#include "support/ports/links.h"
#include "support/ports/temp_dir.h"

#ifdef _WIN32
#include "base/win/prelude.h"
#endif

namespace platform {
namespace {

using testsupport::fileExists;
using testsupport::makeDirectoryLink;
using testsupport::readFileBytes;
using testsupport::TempDir;
using testsupport::writeFileBytes;

Files& files() {
  return *systemPorts().files;
}

// Reads the whole file. A failed open is recorded and gives an empty string, so the test goes on
// without dereferencing an error. The message after EXPECT_TRUE is evaluated only on failure, so
// error() is not called on a good result.
std::string readAll(const std::string& path) {
  auto file = files().open(path, OpenMode::read);
  EXPECT_TRUE(file) << file.error().text();
  if (!file) return {};
  auto bytes = readAtMost(**file, SIZE_MAX);
  EXPECT_TRUE(bytes);
  return std::string(bytes->view());
}

// The calls return an error that tests true when something went wrong, hence ASSERT_FALSE. A
// failed ASSERT returns from this helper only; the calling test goes on.
void writeNew(const std::string& path, OpenMode mode, const std::string& bytes) {
  auto file = files().open(path, mode);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_FALSE((*file)->write(bytes));
  ASSERT_FALSE((*file)->sync());
  ASSERT_FALSE((*file)->close());
}

TEST(PathText, JoinAndParent) {
  // The rows are built with the platform's own separator, so one table serves POSIX and Windows.
  const std::string s(1, pathSeparator);
  struct Case {
    std::string dir, name, joined;
  };
  // Exactly one separator ends up between the parts, whether or not the directory brings its own.
  // An empty directory adds none, since a leading separator would turn a relative name into one at
  // the root.
  const Case joins[] = {
      {"a", "b", "a" + s + "b"},
      {"a" + s, "b", "a" + s + "b"},
      {"", "b", "b"},
  };
  for (const Case& c : joins) EXPECT_EQ(joinPath(c.dir, c.name), c.joined) << c.dir;

  struct ParentCase {
    std::string path, parent;
  };
  // A file directly under the root keeps the separator as its parent, because cutting it off would
  // leave an empty path. A bare name has the current directory as its parent.
  const ParentCase parents[] = {
      {"dir" + s + "file", "dir"},
      {"a" + s + "b" + s + "c", "a" + s + "b"},
      {s + "file", s},
      {"file", "."},
#ifdef _WIN32
      {"C:\\file", "C:\\"},
      {"C:/dir/file", "C:/dir"},
#endif
  };
  for (const ParentCase& c : parents) EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
}

TEST(Files, ExclusiveCreationRefusesAnExistingName) {
  TempDir dir;
  const std::string path = dir.file("a");
  writeNew(path, OpenMode::createExclusive, "first");
  auto again = files().open(path, OpenMode::createExclusive);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), errors::exist)) << again.error().text();
  // The refused open must not have truncated the file on its way to the error.
  EXPECT_EQ(readAll(path), "first");

  // The new content is shorter than the old on purpose: without truncation the file would read
  // "2irst".
  writeNew(path, OpenMode::createOrTruncate, "2");
  EXPECT_EQ(readAll(path), "2");
}

TEST(Files, OpeningAMissingFileIsNotExist) {
  TempDir dir;
  // A missing file and a missing parent directory are different error codes on Windows
  // (ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND); both have to come out as notExist.
  for (const std::string& path : {dir.file("missing"), dir.file("no-dir") + pathSeparator + "x"}) {
    auto file = files().open(path, OpenMode::read);
    ASSERT_FALSE(file);
    EXPECT_TRUE(base::is(file.error(), errors::notExist)) << file.error().text();
    EXPECT_NE(file.error().text().find(path), std::string::npos) << file.error().text();
  }
}

TEST(Files, ReadAtMostStopsAtTheLimitOrTheEnd) {
  TempDir dir;
  const std::string path = dir.file("data");
  writeFileBytes(path, std::string(70000, 'x'));
  struct Case {
    std::size_t limit, expected;
  };
  // The result is the smaller of the limit and the 70000 bytes of the file. The rows step over 64
  // KiB and over the end of the file: 70001 gives 70000 bytes and no error. SIZE_MAX is the limit
  // that would wrap to 0 if one were added to it.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{65536, 65536}, Case{65537, 65537},
                        Case{70000, 70000}, Case{70001, 70000}, Case{SIZE_MAX, 70000}}) {
    // Opened anew for each row, so that the read starts at the beginning and not where the last
    // one stopped.
    auto file = files().open(path, OpenMode::read);
    ASSERT_TRUE(file);
    auto bytes = readAtMost(**file, c.limit);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), c.expected) << c.limit;
  }
}

TEST(Files, MoveFlagsDecideWhetherAnExistingTargetIsReplaced) {
  struct Case {
    std::uint32_t flags;
    bool targetExists;
    bool moves;
  };
  const Case cases[] = {
      {moveReplaceExisting | moveWriteThrough, true, true},
      {moveReplaceExisting | moveWriteThrough, false, true},
      {moveWriteThrough, false, true},
      // Without MOVEFILE_REPLACE_EXISTING an existing target stays (ERROR_ALREADY_EXISTS).
      {moveWriteThrough, true, false},
      {0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " target " << c.targetExists);
    TempDir dir;
    const std::string from = dir.file("from"), to = dir.file("to");
    writeFileBytes(from, "new");
    if (c.targetExists) writeFileBytes(to, "old");
    // The error tests false on success. When the move is refused, the checks below want both files
    // as they were: "old" at the target and "new" still at the source.
    base::Error err = files().move(from, to, c.flags);
    if (c.moves) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(readFileBytes(to), "new");
      EXPECT_FALSE(fileExists(from));
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::is(err, errors::exist)) << err.text();
      EXPECT_EQ(readFileBytes(to), "old");
      EXPECT_EQ(readFileBytes(from), "new");
    }
  }
}

TEST(Files, RemoveAndRemoveAll) {
  TempDir dir;
  // A missing path is an error for remove but a success for removeAll, so a cleanup can be
  // repeated.
  base::Error missing = files().remove(dir.file("missing"));
  EXPECT_TRUE(base::is(missing, errors::notExist)) << missing.text();
  EXPECT_FALSE(files().removeAll(dir.file("missing")));

  const std::string tree = dir.file("tree");
  std::filesystem::create_directories(std::filesystem::path(tree) / "a" / "b");
  writeFileBytes(platform::joinPath(tree, "f"), "x");
  writeFileBytes(joinPath(joinPath(joinPath(tree, "a"), "b"), "g"), "y");
  EXPECT_FALSE(files().removeAll(tree));
  EXPECT_FALSE(fileExists(tree));

  // remove takes an empty directory as well as a file.
  const std::string empty = dir.file("empty");
  std::filesystem::create_directory(empty);
  EXPECT_FALSE(files().remove(empty));
  EXPECT_FALSE(fileExists(empty));
}

TEST(Files, RemoveAllDeletesLinksWithoutFollowingThem) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  std::filesystem::create_directory(outside);
  // The witness: if removeAll went through a link, this file would disappear.
  writeFileBytes(joinPath(outside, "keep"), "precious");
  const std::string tree = dir.file("tree");
  std::filesystem::create_directory(tree);
  if (!makeDirectoryLink(outside, joinPath(tree, "link"))) GTEST_SKIP() << "no directory links";
  const std::string link = dir.file("link2");
  ASSERT_TRUE(makeDirectoryLink(outside, link));

  // One link lies inside the removed tree and the other is itself the path to remove. Both calls
  // run before either error is looked at, so the check on the outside file also counts where the
  // links cannot be deleted.
  base::Error inTree = files().removeAll(tree);
  base::Error itself = files().removeAll(link);
  // Whatever happens to the links, what they point at stays.
  EXPECT_EQ(readFileBytes(joinPath(outside, "keep")), "precious");
  if (testsupport::underWine())
    GTEST_SKIP() << "Wine cannot delete a Unix symbolic link to a non-empty directory: "
                    "RemoveDirectoryW follows it (ERROR_DIR_NOT_EMPTY) and DeleteFileW refuses it";
  EXPECT_FALSE(inTree) << inTree.text();
  EXPECT_FALSE(fileExists(tree));
  EXPECT_FALSE(itself) << itself.text();
  EXPECT_FALSE(fileExists(link));
}

TEST(Files, ListReportsTheEntriesOwnTypes) {
  TempDir dir;
  writeFileBytes(dir.file("file"), "x");
  std::filesystem::create_directory(dir.file("dir"));
  // Not every system lets the test make a link, so the expected count below is 3 or 2.
  const bool linked = makeDirectoryLink(dir.file("dir"), dir.file("link"));

  auto entries = files().list(dir.path());
  ASSERT_TRUE(entries) << entries.error().text();
  std::map<std::string, DirEntry> byName;
  // Indexed by name, so the order of the listing does not matter. The size is asserted before the
  // lookups because operator[] would quietly add a default entry for a name that was not listed;
  // it also shows that "." and ".." are left out.
  for (const DirEntry& e : *entries) byName[e.name] = e;
  ASSERT_EQ(byName.size(), linked ? 3u : 2u);
  EXPECT_FALSE(byName["file"].directory);
  EXPECT_FALSE(byName["file"].symlink);
  EXPECT_TRUE(byName["dir"].directory);
  EXPECT_FALSE(byName["dir"].symlink);
  if (linked) {
    EXPECT_TRUE(byName["link"].symlink);
  }

  auto missing = files().list(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), errors::notExist)) << missing.error().text();
}

TEST(Files, StatTellsFilesDirectoriesAndLinks) {
  TempDir dir;
  writeFileBytes(dir.file("file"), "12345");
  auto file = files().stat(dir.file("file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, FileType::regular);
  EXPECT_EQ(file->size, 5u);
  auto directory = files().stat(dir.path());
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->type, FileType::directory);
  std::filesystem::create_directory(dir.file("sub"));
  if (makeDirectoryLink(dir.file("sub"), dir.file("link"))) {
    auto link = files().stat(dir.file("link"));
    ASSERT_TRUE(link);
    // stat describes the link itself; the type directory here would mean that it had followed the
    // link.
    EXPECT_EQ(link->type, FileType::symlink);
  }
  auto missing = files().stat(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), errors::notExist));
}

TEST(Files, DirectoriesOneAtATimeOrWithTheirParents) {
  TempDir dir;
  const std::string one = dir.file("one");
  EXPECT_FALSE(files().createDirectory(one, ""));
  // Creating a directory that exists is an error for createDirectory, while createDirectories
  // below succeeds again on the same path.
  base::Error again = files().createDirectory(one, "");
  EXPECT_TRUE(base::is(again, errors::exist)) << again.text();

  const std::string deep = joinPath(joinPath(dir.file("a"), "b"), "c");
  EXPECT_FALSE(files().createDirectories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_FALSE(files().createDirectories(deep));
#ifndef _WIN32
  // Both the parent made on the way and the last directory must have mode 0700. The mask with
  // perms::all keeps only the rwx bits, so a set-group-ID bit inherited from the parent does not
  // disturb the comparison.
  for (const std::string& p : {dir.file("a"), deep})
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << p;
#endif
  writeFileBytes(dir.file("file"), "x");
  // A regular file stands where a parent directory is needed, so the call has to fail; which error
  // it gives is left open.
  EXPECT_TRUE(files().createDirectories(joinPath(dir.file("file"), "sub")));
}

TEST(Files, TempFilesGetFreshNamesWithThePrefix) {
  TempDir dir;
  std::vector<std::string> paths;
  // The files stay in place, so each new name has to differ from those before it.
  for (int i = 0; i < 20; ++i) {
    auto temp = createTempFile(files(), dir.path(), ".vault-");
    ASSERT_TRUE(temp) << temp.error().text();
    ASSERT_FALSE(temp->file->close());
    paths.push_back(temp->path);
  }
  for (const std::string& name : testsupport::directoryNames(dir.path())) {
    ASSERT_TRUE(name.starts_with(".vault-")) << name;
    // 7 is the length of ".vault-"; what follows must be decimal digits and at least one.
    const std::string digits = name.substr(7);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  }
  // Twenty creations and twenty entries: no name was used twice and nothing else was left in the
  // directory.
  EXPECT_EQ(testsupport::directoryNames(dir.path()).size(), 20u);

  // A missing directory has to end the search for a free name with its own error, since another
  // name would not help.
  auto nowhere = createTempFile(files(), dir.file("missing"), ".vault-");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(base::is(nowhere.error(), errors::notExist)) << nowhere.error().text();
}

#ifndef _WIN32
TEST(Files, NewFilesAreForTheOwnerOnly) {
  TempDir dir;
  // Both ways of creating a file must give mode 0600. It does not come by itself: a file created
  // with 0666 under the common umask 022 ends up as 0644.
  for (OpenMode mode : {OpenMode::createExclusive, OpenMode::createOrTruncate}) {
    const std::string path = dir.file(mode == OpenMode::createExclusive ? "a" : "b");
    writeNew(path, mode, "x");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}
#endif

}  // namespace
}  // namespace platform
