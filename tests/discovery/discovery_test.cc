/*
 * Tests for the port file through which a running backend publishes its HTTP port, and for finding
 * candidate folders that may hold it. WritePortFile writes a temporary file and renames it over
 * api-port, so the tests check permissions, leftover files, rename failure and concurrent readers.
 * ReadPortFile trims the text, checks the range 1–65535, and refuses non-regular files without
 * blocking. CandidateDirs builds the folder list from an injected environment lookup plus the home
 * folder, and Candidates reads each folder's file, keeping the readable ones as URLs in order.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/port_file.h"
#include "support/process.h"

namespace skerrywick::discovery {
namespace {

namespace fs = std::filesystem;

using skerrywick::testing::TempDir;

// Binary mode and truncation write the exact bytes, including \r, with nothing left from earlier
// content.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Bare entry names, used to prove that no temporary file stays beside api-port.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(WritePortFile, WritesDigitsAndLineFeedOwnerOnly) {
  TempDir dir;
  ASSERT_TRUE(WritePortFile(dir.path(), 52817));
  EXPECT_EQ(skerrywick::testing::ReadFile(dir.File("api-port")), "52817\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("api-port").c_str(), &st), 0);
  // Only owner bits may be set: none for group or others, and read plus write for the owner.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "group and others must have no access";
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"api-port"}) << "no temporary file may stay behind";

  // The writer has no upper bound; the reader refuses the value.
  ASSERT_TRUE(WritePortFile(dir.path(), 70000));
  EXPECT_EQ(skerrywick::testing::ReadFile(dir.File("api-port")), "70000\n");
  EXPECT_FALSE(ReadPortFile(dir.path()));
}

TEST(WritePortFile, RefusesPortsBelowOneAndCreatesNothing) {
  TempDir dir;
  // Zero and negatives fail with the port in the message, before any file is created.
  for (int64_t port : {0, -1}) {
    auto w = WritePortFile(dir.path(), port);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "invalid port " + std::to_string(port));
  }
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(WritePortFile, MissingFolderFailsAtCreate) {
  TempDir dir;
  // The missing folder makes creating the temporary file fail, and the error keeps the
  // kErrNotExist kind under a "create temp port file" prefix.
  auto w = WritePortFile(dir.File("missing"), 8080);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("create temp port file: ", 0), 0u) << w.error().message();
  EXPECT_TRUE(w.error().Is(kErrNotExist));
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(WritePortFile, RenameFailureKeepsOldFileAndRemovesTemporary) {
  TempDir dir;
  // A folder in the way of the final name makes the rename fail.
  fs::create_directory(dir.File("api-port"));
  WriteText(dir.File("api-port/keep"), "x");
  auto w = WritePortFile(dir.path(), 8080);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message().rfind("rename port file: ", 0), 0u) << w.error().message();
  // Only the blocking folder remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"api-port"});
}

// A reader loops while 300 writes alternate two values; any failed read or other value counts as
// bad, which would mean a reader saw a half-written or missing file.
TEST(WritePortFile, ReplacementIsAtomicForConcurrentReaders) {
  TempDir dir;
  ASSERT_TRUE(WritePortFile(dir.path(), 1111));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto port = ReadPortFile(dir.path());
      if (!port || (*port != 1111 && *port != 2222)) ++bad;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(WritePortFile(dir.path(), i % 2 ? 1111 : 2222));
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "a reader saw a missing, empty or partial file";
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"api-port"});
}

TEST(RemovePortFile, MissingFileIsSuccess) {
  TempDir dir;
  ASSERT_TRUE(WritePortFile(dir.path(), 8080));
  EXPECT_TRUE(RemovePortFile(dir.path()));
  EXPECT_FALSE(fs::exists(dir.File("api-port")));
  // Removing again, or from a folder that does not exist, still succeeds.
  EXPECT_TRUE(RemovePortFile(dir.path()));
  EXPECT_TRUE(RemovePortFile(dir.File("no-such-folder")));
}

TEST(ReadPortFile, ContentTable) {
  struct Case {
    std::string content;
    int want;  // 0: invalid
  };
  // Surrounding whitespace, including the multibyte bytes around 9000, is trimmed, and a leading +
  // is allowed. 0 and 65536 are out of range; signs other than +, hex, inner spaces or
  // underscores, and overlong digit runs are invalid.
  const std::vector<Case> cases = {
      {" 8080\r\n", 8080},   {"+8080", 8080},         {"8080", 8080},          {"\t65535\n", 65535},
      {"1", 1},              {"\xC2\xA0" "9000\xE2\x80\x83", 9000},            {"0", 0},
      {"65536", 0},          {"-1", 0},               {"80ab", 0},             {"   \n", 0},
      {"", 0},               {"0x50", 0},             {"8 080", 0},            {"1_000", 0},
      {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteText(dir.File("api-port"), c.content);
    auto port = ReadPortFile(dir.path());
    if (c.want == 0) {
      EXPECT_FALSE(port) << "content " << c.content;
    } else {
      ASSERT_TRUE(port) << "content " << c.content << ": " << port.error().message();
      EXPECT_EQ(*port, c.want);
    }
  }
}

TEST(ReadPortFile, InvalidPortNamesPathAndTrimmedText) {
  TempDir dir;
  // The error names the file's path and quotes the trimmed text, with its inner quote escaped.
  WriteText(dir.File("api-port"), "  80\"ab\n");
  auto port = ReadPortFile(dir.path());
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(),
            "port file \"" + dir.File("api-port") + "\" holds an invalid port \"80\\\"ab\"");
}

TEST(ReadPortFile, MissingFileKeepsItsCause) {
  TempDir dir;
  auto port = ReadPortFile(dir.path());
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().Is(kErrNotExist));
}

TEST(ReadPortFile, RefusesFifoAndFolderWithoutBlocking) {
  TempDir dir;
  // A FIFO with no writer must be rejected as non-regular rather than opened.
  ASSERT_EQ(::mkfifo(dir.File("api-port").c_str(), 0600), 0);
  // Without a writer a blocking open would never return.
  auto port = ReadPortFile(dir.path());
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().Is(kErrNotRegular)) << port.error().message();

  TempDir other;
  // A folder at the file's name is refused as well.
  fs::create_directory(other.File("api-port"));
  EXPECT_FALSE(ReadPortFile(other.path()));
}

TEST(ReadPortFile, FollowsSymlinkToRegularFile) {
  TempDir dir;
  WriteText(dir.File("real"), "4321\n");
  // A symlink to a regular file is followed, and the target's port is read.
  fs::create_symlink(dir.File("real"), dir.File("api-port"));
  auto port = ReadPortFile(dir.path());
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 4321);
}


TEST(CandidateDirs, OrderAndSources) {
  std::map<std::string, std::string> env;
  // Reads the injected environment from the map, so each step can change what CandidateDirs sees.
  LookupFunc lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const std::string mac = "Library/Application Support/Skerrywick";
  const std::string sandbox = "Library/Containers/com.tavorn.Skerrywick/Data/Library/Application Support/Skerrywick";

  // With no variables set, only the two folders under the home folder are returned, in this order.
  EXPECT_EQ(CandidateDirs(lookup, "/Users/u"), (std::vector<std::string>{"/Users/u/" + mac, "/Users/u/" + sandbox}));
  // An empty home folder or a null lookup yields no candidates.
  EXPECT_TRUE(CandidateDirs(lookup, "").empty());
  EXPECT_TRUE(CandidateDirs(nullptr, "").empty());

  // The database path's folder comes first, then DATA_DIR exactly as given, then the home folders;
  // duplicates stay.
  env = {{"SKERRYWICK_DB_PATH", "/data/db/skerrywick.db"}, {"DATA_DIR", "/data/db"}};
  EXPECT_EQ(CandidateDirs(lookup, "/h/"),
            (std::vector<std::string>{"/data/db", "/data/db", "/h/" + mac, "/h/" + sandbox}))
      << "duplicates are kept, DATA_DIR is used itself";

  // A bare database file name gives "."; an empty DATA_DIR and an empty home folder add nothing.
  env = {{"SKERRYWICK_DB_PATH", "skerrywick.db"}, {"DATA_DIR", ""}};
  EXPECT_EQ(CandidateDirs(lookup, ""), std::vector<std::string>{"."});
  // An empty database path is skipped, and DATA_DIR keeps its trailing slash.
  env = {{"SKERRYWICK_DB_PATH", ""}, {"DATA_DIR", "rel/dir/"}};
  EXPECT_EQ(CandidateDirs(lookup, ""), std::vector<std::string>{"rel/dir/"});
}

TEST(Candidates, KeepsOrderAndSkipsUnreadableFolders) {
  TempDir a, b, c;
  WriteText(a.File("api-port"), "9001\n");
  WriteText(b.File("api-port"), "junk");
  WriteText(c.File("api-port"), "9003");
  // Input order is kept; b (bad content) and the missing folder are dropped; c appears twice
  // because it is listed twice.
  auto got = Candidates({c.path(), b.path(), "/no/such/dir", a.path(), c.path()});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Dir, c.path());
  EXPECT_EQ(got[0].URL, "http://127.0.0.1:9003");
  EXPECT_EQ(got[1].URL, "http://127.0.0.1:9001");
  EXPECT_EQ(got[2].Dir, c.path());
}

}  // namespace
}  // namespace skerrywick::discovery
