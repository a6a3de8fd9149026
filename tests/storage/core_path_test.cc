// Where the database file lives, and creating its folder.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <sys/stat.h>

#include "storage/db.h"
#include "storage_test_util.h"

namespace skerrywick::storage {
namespace {

using testutil::TempDir;

// The OS name, the home lookup and the environment are all injected, so no real variable or home
// folder is read.
TEST(PathTest, ResolvesByVariablesThenOperatingSystem) {
  struct Case {
    std::string name;
    std::string os;
    std::map<std::string, std::string> env;
    std::string home;  // empty: the home folder cannot be determined
    std::string want;  // the path, or "error: " and the message
  };
  // Order shown by the cases: a non-empty SKERRYWICK_DB_PATH is returned exactly as given.
  // Otherwise a non-empty DATA_DIR is cleaned and "skerrywick.db" is added. Otherwise a per-OS
  // default applies, and on Linux it needs no home folder.
  const std::vector<Case> cases = {
      {"db path is the file itself", "linux", {{"SKERRYWICK_DB_PATH", "/tmp/x/data.duckdb"}, {"DATA_DIR", "/srv"}}, "",
       "/tmp/x/data.duckdb"},
      {"db path is used unchanged", "linux", {{"SKERRYWICK_DB_PATH", "./rel//x.db"}}, "", "./rel//x.db"},
      {"empty db path counts as unset", "linux", {{"SKERRYWICK_DB_PATH", ""}, {"DATA_DIR", "/srv/d/"}}, "",
       "/srv/d/skerrywick.db"},
      {"data dir is cleaned", "darwin", {{"DATA_DIR", "/srv//d/./e/../f"}}, "", "/srv/d/f/skerrywick.db"},
      {"relative data dir", "linux", {{"DATA_DIR", "./data/"}}, "", "data/skerrywick.db"},
      {"linux needs no home", "linux", {{"DATA_DIR", ""}}, "", "/var/lib/skerrywick/skerrywick.db"},
      {"macOS", "darwin", {}, "/Users/u", "/Users/u/Library/Application Support/Skerrywick/skerrywick.db"},
      {"other systems", "freebsd", {}, "/home/u/", "/home/u/.local/share/skerrywick/skerrywick.db"},
      {"no home folder", "darwin", {}, "", "error: failed to resolve home directory: $HOME is not defined"},
  };
  for (const Case& c : cases) {
    PathEnv env{
        .os = c.os,
        .home_dir = [&c]() -> Result<std::string> {
          if (c.home.empty()) return common::Fail("$HOME is not defined");
          return c.home;
        },
        .lookup_env = [&c](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
    };
    auto got = ResolveDBPathWith(env);
    // Errors are turned into the same string as paths with an "error: " prefix, so one comparison
    // covers both outcomes.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.name;
  }
}

TEST(PathTest, EnsureCreatesTheFolderWithItsParents) {
  TempDir dir;
  const std::string want = dir.File("x/y/data.duckdb");
  testutil::ScopedEnv db_path("SKERRYWICK_DB_PATH", want);
  auto got = EnsureDBPath();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
  // The created leaf must be a directory whose permission bits are 0755 with the process umask
  // taken off.
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("x/y").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask can only be read by setting it, so it is set to 0 and restored at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  // A second call with the folder already present still succeeds.
  EXPECT_TRUE(EnsureDBPath());  // an existing folder is fine
}

TEST(PathTest, FolderThatCannotBeCreated) {
  TempDir dir;
  // A regular file stands where a parent folder should be, so mkdir fails. The message names the
  // data folder, then the path mkdir failed on; the OS reason after that is not compared.
  std::ofstream(dir.File("file")) << "in the way";
  // SKERRYWICK_DB_PATH is cleared so that DATA_DIR decides the path.
  testutil::ScopedEnv unset_db("SKERRYWICK_DB_PATH", std::nullopt);
  testutil::ScopedEnv data_dir("DATA_DIR", dir.File("file/sub"));
  auto got = EnsureDBPath();
  ASSERT_FALSE(got);
  const std::string want = "failed to create data directory \"" + dir.File("file/sub") + "\": mkdir " + dir.File("file");
  EXPECT_EQ(got.error().message().substr(0, want.size()), want) << got.error().message();
}

}  // namespace
}  // namespace skerrywick::storage
