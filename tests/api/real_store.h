// A server whose alert and dashboard routes run over a real store in a
// temporary folder (the telemetry and settings routes over the fake).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "api/server.h"
#include "fakes.h"
#include "storage/db.h"
#include "support/process.h"

namespace skerrywick::api::testing {

class RealStoreTest : public ::testing::Test {
 protected:
  skerrywick::testing::TempDir dir;
  std::unique_ptr<storage::DB> db;
  FakeStore fake;
  std::unique_ptr<Server> server;

  void SetUp() override {
    auto opened =
        storage::DB::NewWithWriterConfig(dir.File("skerrywick.db"), {.FlushInterval = std::chrono::milliseconds(20)});
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    server = NewServer(":0", Stores{.telemetry = fake, .settings = fake, .alerts = db.get(), .dashboard = db.get()});
  }
  void TearDown() override {
    server.reset();
    if (db) (void)db->Close();
  }
};

}  // namespace skerrywick::api::testing
