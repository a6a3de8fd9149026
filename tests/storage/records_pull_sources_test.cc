// Pull-source records in a real store: create, update, status writes, delete,
// list and read back.
#include <gtest/gtest.h>

#include "records_fixture.h"
#include "storage/store.h"

namespace skerrywick::storage {
namespace {

using nlohmann::json;
using testutil::StoreTest;

// Adds nothing to StoreTest and only names the suite.
class PullSourcesTest : public StoreTest {};

TEST_F(PullSourcesTest, CreateReadUpdateDelete) {
  // The name and each path are trimmed. Missing file options get defaults (pollEvery "2s",
  // severity "info", startAt "end"), which appear in the stored JSON with keys in sorted order.
  auto created = db().CreatePullSource("  web logs ", "file", json{{"paths", {" /var/log/a.log ", "/b/*.log"}}}, true);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->ID.size(), 36u);
  EXPECT_EQ(created->Name, "web logs");
  EXPECT_EQ(created->Status, "idle");
  EXPECT_TRUE(created->Enabled);
  EXPECT_FALSE(created->LastPoll);
  // Creation stamps both times with one instant.
  EXPECT_EQ(created->CreatedAt, created->UpdatedAt);

  auto read = db().GetPullSource(created->ID);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Name, "web logs");
  EXPECT_EQ(read->Config, created->Config);
  EXPECT_EQ(read->Config["paths"], json({"/var/log/a.log", "/b/*.log"}));
  EXPECT_EQ(read->CreatedAt, created->CreatedAt);
  EXPECT_EQ(read->UpdatedAt, created->UpdatedAt);
  EXPECT_EQ(Text("SELECT CAST(config AS VARCHAR) FROM pull_sources"),
            R"({"paths":["/var/log/a.log","/b/*.log"],"pollEvery":"2s","severity":"info","startAt":"end"})");

  // The configuration is replaced whole; the type never changes.
  auto updated = db().UpdatePullSource(created->ID, "renamed", json{{"paths", {"/c.log"}}, {"startAt", "beginning"}}, false);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Type, "file");
  EXPECT_FALSE(updated->Enabled);
  // The update advances UpdatedAt. The defaults appear again because the new config replaces the
  // old one rather than merging with it.
  EXPECT_GT(updated->UpdatedAt, created->UpdatedAt);
  read = db().GetPullSource(created->ID);
  EXPECT_EQ(read->Config.dump(), R"({"paths":["/c.log"],"pollEvery":"2s","severity":"info","startAt":"beginning"})");
  EXPECT_EQ(read->UpdatedAt, updated->UpdatedAt);

  // Status writes keep UpdatedAt; without a poll time, last_poll stays.
  Time polled = testutil::At("2026-03-01T10:00:00.000400Z");
  // The poll time carries microseconds, which must survive the round trip.
  ASSERT_TRUE(db().SetPullSourceStatus(created->ID, "running", "", polled));
  ASSERT_TRUE(db().SetPullSourceStatus(created->ID, "errored", "boom", std::nullopt));
  read = db().GetPullSource(created->ID);
  EXPECT_EQ(read->Status, "errored");
  EXPECT_EQ(read->LastError, "boom");
  EXPECT_EQ(read->LastPoll, polled);
  // Status writes leave UpdatedAt where the last update set it.
  EXPECT_EQ(read->UpdatedAt, updated->UpdatedAt);

  ASSERT_TRUE(db().DeletePullSource(created->ID));
  // After deletion, read, delete, status and update all report the same not-found kind and a
  // message that quotes the id.
  for (const common::Error& e :
       {db().GetPullSource(created->ID).error(), db().DeletePullSource(created->ID).error(),
        db().SetPullSourceStatus(created->ID, "idle", "", std::nullopt).error(),
        db().UpdatePullSource(created->ID, "x", json{{"paths", {"/a"}}}, true).error()}) {
    EXPECT_TRUE(e.Is(kErrPullSourceNotFound));
    EXPECT_EQ(e.message(), "pull source not found: \"" + created->ID + "\"");
  }
}

TEST_F(PullSourcesTest, RefusalsStoreNothing) {
  auto blank = db().CreatePullSource(" ", "syslog", json(), true);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid pull source: name must not be blank");
  // A Prometheus url without a scheme is refused, and together with the blank name this leaves no
  // row written.
  auto bad = db().CreatePullSource("x", "prometheus", json{{"url", "localhost:9090"}}, true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrInvalidPullSource));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pull_sources"), 0);

  auto created = db().CreatePullSource("p", "prometheus", json{{"url", "http://127.0.0.1:9/metrics"}}, true);
  ASSERT_TRUE(created);
  // The new config is checked against the source's existing type, so a file option is refused for
  // a prometheus source.
  auto refused = db().UpdatePullSource(created->ID, "p", json{{"paths", {"/a"}}}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid pull source: unknown config field \"paths\" for kind \"prometheus\"");
  EXPECT_EQ(db().UpdatePullSource(created->ID, "\t", json{{"url", "http://h/"}}, true).error().message(),
            "invalid pull source: name must not be blank");
  // UpdatedAt is unchanged, which shows that the refused updates wrote nothing.
  EXPECT_EQ(db().GetPullSource(created->ID)->UpdatedAt, created->UpdatedAt);
}

TEST_F(PullSourcesTest, ListInCreationOrderThenId) {
  std::vector<std::string> ids;
  for (const char* name : {"one", "two", "three"}) {
    // An empty config is accepted for the docker type.
    auto s = db().CreatePullSource(name, "docker", json(), true);
    ASSERT_TRUE(s);
    ids.push_back(s->ID);
  }
  auto list = db().ListPullSources();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*list)[i].ID, ids[i]);

  // Two records created at the same instant come in id order.
  Time same = testutil::At("2020-01-01T00:00:00Z");
  // Forcing one created_at on every row leaves the id as the only tie-breaker. Ids compare as
  // text, which is why a plain sort gives the expected order.
  ASSERT_TRUE(db().execWrite("UPDATE pull_sources SET created_at = ?", {same}));
  list = db().ListPullSources();
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*list)[i].ID, ids[i]);
}

}  // namespace
}  // namespace skerrywick::storage
