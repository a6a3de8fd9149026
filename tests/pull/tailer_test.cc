// The file tailer over real files: start positions, truncation, partial and
// long lines, rotation by rename and by logrotate, FIFOs, patterns, probes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes.h"
#include "pull/tailer.h"
#include "support/process.h"

namespace skerrywick::pull {
namespace {

using nlohmann::json;
using skerrywick::testing::TempDir;
using testing::FakeStore;

void Write(const std::string& path, const std::string& text, bool append = true) {
  std::ofstream(path, append ? std::ios::app : std::ios::trunc) << text;
}

class TailerTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeStore store;
  common::Context ctx;
  storage::PullSource source;
  std::unique_ptr<FileTailer> tailer;

  void Start(json config) {
    source = store.Add("files", "file", std::move(config));
    auto t = FileTailer::New(std::make_shared<Sink>(store, store, Broadcasters{}, source));
    ASSERT_TRUE(t) << t.error().message();
    tailer = std::move(*t);
  }
  void StartOn(std::vector<std::string> patterns, const char* start = "end") {
    Start(json{{"paths", patterns}, {"startAt", start}, {"severity", "INFO"}});
  }
  // One pass; the bodies stored by it.
  std::vector<std::string> Pass() {
    store.ClearTelemetry();
    tailer->pollOnce(ctx);
    return store.Bodies();
  }
  storage::PullSource Status() { return store.Get(source.ID); }
};

using Lines = std::vector<std::string>;

TEST_F(TailerTest, EndAndBeginning) {
  std::string log = dir.File("app.log");
  Write(log, "old 1\nold 2\n");
  StartOn({log});
  EXPECT_EQ(Pass(), Lines{});
  EXPECT_EQ(Status().Status, "running");
  Write(log, "new 1\r\n\nnew 2\n");
  EXPECT_EQ(Pass(), (Lines{"new 1", "new 2"}));

  // A file that first matches after the first pass is read from its start.
  std::string later = dir.File("later.log");
  Write(later, "early line\n");
  tailer.reset();
  StartOn({dir.File("*.log")});
  Pass();
  Write(dir.File("third.log"), "x\n");
  EXPECT_EQ(Pass(), Lines{"x"});

  tailer.reset();
  StartOn({log}, "beginning");
  EXPECT_EQ(Pass(), (Lines{"old 1", "old 2", "new 1", "new 2"}));
  auto logs = store.Logs();
  const auto& e = logs[0];
  EXPECT_EQ(e.ResourceName, "app.log");
  EXPECT_EQ(e.Attributes->at("log.file.path"), log);
  EXPECT_EQ(e.Attributes->at("skerrywick.pull.source"), "files");
  EXPECT_EQ(e.Severity, "INFO");
  EXPECT_EQ(e.CollectorID, "local");
}

TEST_F(TailerTest, TruncationSameSizeAndPartialLines) {
  std::string log = dir.File("app.log");
  Write(log, "aaaa\nbbbb\n");
  StartOn({log}, "beginning");
  EXPECT_EQ(Pass().size(), 2u);

  ASSERT_EQ(::truncate(log.c_str(), 0), 0);
  Write(log, "c1\nc2\n");
  EXPECT_EQ(Pass(), (Lines{"c1", "c2"}));

  // Rewritten in place with other content of the same size: not read again.
  Write(log, "d1\nd2\n", false);
  EXPECT_EQ(Pass(), Lines{});

  Write(log, "part");
  EXPECT_EQ(Pass(), Lines{});
  EXPECT_EQ(Pass(), Lines{});
  Write(log, "ial {\"level\":\"WARN\",\"msg\":\"x\"}\n");
  EXPECT_EQ(Pass(), Lines{"partial {\"level\":\"WARN\",\"msg\":\"x\"}"});
  Write(log, "{\"level\":\"WARN\",\"msg\":\"structured\"}\n");
  EXPECT_EQ(Pass(), Lines{"structured"});
  EXPECT_EQ(store.Logs()[0].Severity, "warn");
}

TEST_F(TailerTest, LongLinesAndInvalidText) {
  std::string log = dir.File("big.log");
  StartOn({log});
  Write(log, "");
  Pass();
  Write(log, std::string(3'000'000, 'y') + "\nafter\ncaf\xC3(\n");
  auto got = Pass();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::string(1'048'576, 'y'));
  EXPECT_EQ(got[1], "after");
  EXPECT_EQ(got[2], "caf\xEF\xBF\xBD(");
}

TEST_F(TailerTest, PatternsAndTheirFaults) {
  std::string app = dir.File("app.log");
  Write(app, "one\n");
  StartOn({dir.File("a*.log"), app}, "beginning");
  EXPECT_EQ(Pass(), Lines{"one"});  // matched twice, read once

  tailer.reset();
  StartOn({dir.File("[")});
  Pass();
  EXPECT_EQ(Status().Status, "errored");
  EXPECT_EQ(Status().LastError, "bad path pattern \"" + dir.File("[") + "\": syntax error in pattern");

  tailer.reset();
  StartOn({dir.File("none-*.log"), dir.File("x.log")});
  Pass();
  EXPECT_EQ(Status().LastError, "no files match " + dir.File("none-*.log") + ", " + dir.File("x.log"));
}

// A FIFO among the matches is refused as unreadable without blocking the
// pass; the regular files are still read.
TEST_F(TailerTest, FifoIsSkipped) {
  std::string fifo = dir.File("a.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Write(dir.File("b.log"), "real\n");
  StartOn({dir.File("*")}, "beginning");
  EXPECT_EQ(Pass(), Lines{"real"});
  EXPECT_EQ(Status().Status, "errored");
  EXPECT_EQ(Status().LastError, "open " + fifo + ": not a regular file");
}

// Renaming a file away keeps nothing back: what was appended before the
// rename is read from the old file, the new file from its start.
TEST_F(TailerTest, RotationByRenameLosesNothing) {
  std::string log = dir.File("app.log");
  Write(log, "before\n");
  StartOn({log});
  Pass();
  Write(log, "late 1\nlate 2\n");
  std::filesystem::rename(log, dir.File("app.log.1"));
  Write(log, "fresh\n");
  EXPECT_EQ(Pass(), (Lines{"late 1", "late 2", "fresh"}));
  Write(dir.File("app.log.1"), "lost to the old name\n");
  EXPECT_EQ(Pass(), Lines{});

  // With both names among the patterns, the renamed file goes on where it was.
  tailer.reset();
  StartOn({dir.File("app.log*")});
  Pass();
  Write(log, "x1\n");
  std::filesystem::rename(dir.File("app.log.1"), dir.File("app.log.2"));
  std::filesystem::rename(log, dir.File("app.log.1"));
  Write(log, "y1\n");
  auto got = Pass();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{"x1", "y1"}));

  // A file replaced by a new one (new inode) at the same path is read from its
  // start, even when it is already longer than the old offset.
  tailer.reset();
  StartOn({log});
  Pass();
  std::string tmp = dir.File("tmp");
  Write(tmp, "replacement line that is long\n");
  std::filesystem::rename(tmp, log);
  EXPECT_EQ(Pass(), Lines{"replacement line that is long"});

  // A deleted file is read to its end once more.
  Write(log, "last words\n");
  std::filesystem::remove(log);
  EXPECT_EQ(Pass(), Lines{"last words"});
}

TEST_F(TailerTest, LogrotateCreateMode) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
  std::string log = dir.File("svc.log");
  Write(log, "start\n");
  std::string conf = dir.File("rotate.conf");
  Write(conf, log + " {\n  rotate 3\n  create 0640\n  missingok\n}\n");
  StartOn({log});
  Pass();
  Write(log, "written before rotation\n");
  std::string cmd = "/usr/sbin/logrotate -f -s " + dir.File("state") + " " + conf;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(std::filesystem::exists(log + ".1"));
  Write(log, "written after rotation\n");
  EXPECT_EQ(Pass(), (Lines{"written before rotation", "written after rotation"}));
  EXPECT_EQ(Status().Status, "running");
}

TEST(FileProbe, ReportsMatchesAndUnreadableFiles) {
  TempDir dir;
  for (int i = 0; i < 29; ++i) Write(dir.File("f" + std::to_string(100 + i) + ".log"), "12345");
  ASSERT_EQ(::mkfifo(dir.File("f999.log").c_str(), 0600), 0);
  storage::PullSource s{.Name = "probe", .Type = "file", .Config = json{{"paths", {dir.File("*.log")}}}};
  ProbeResult r = probeFiles(s);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.summary, "30 file(s) match");
  ASSERT_EQ(r.detail.size(), 21u);
  EXPECT_EQ(r.detail[0], dir.File("f100.log") + " (5 bytes)");
  EXPECT_EQ(r.detail[20], "\xE2\x80\xA6 and 10 more");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "1 file(s) cannot be read: " + dir.File("f999.log") + ": not a regular file");

  s.Config = json{{"paths", {dir.File("nothing-*")}}};
  r = probeFiles(s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "no files match " + dir.File("nothing-*"));
  s.Config = json{{"paths", {"[a-"}}};
  EXPECT_EQ(probeFiles(s).summary, "bad path pattern \"[a-\": syntax error in pattern");
}

TEST(Patterns, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {{"*.log", "a.log", true},     {"*.log", "dir/a.log", false}, {"a?c", "abc", true},
                        {"a?c", "a/c", false},        {"[a-c]x", "bx", true},        {"[^a-c]x", "bx", false},
                        {"[^a-c]x", "dx", true},      {"\\*", "*", true},            {"\\*", "x", false},
                        {"*", ".hidden", true},       {"a*b*c", "axxbyyc", true},    {"a*b*c", "axxbyy", false}};
  for (const auto& c : cases) {
    auto m = matchPattern(c.pattern, c.name);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " " << c.name;
  }
  for (const char* bad : {"[", "[]", "[a-]", "a\\", "[^", "x[-a]"}) {
    auto m = matchPattern(bad, "x");
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().message(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace skerrywick::pull
