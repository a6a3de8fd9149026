// A server whose alert and dashboard routes run over a real store in a
// temporary folder (the telemetry and settings routes over the fake).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "api/server.h"
#include "fakes.h"
#include "storage/records_fixture.h"

namespace skerrywick::api::testing {

class RealStoreTest : public storage::testutil::StoreTest {
 protected:
  storage::DB* db = nullptr;
  FakeStore fake;
  std::unique_ptr<Server> server;

  void SetUp() override {
    StoreTest::SetUp();
    db = db_.get();
    server = NewServer(":0", Stores{.telemetry = fake, .settings = fake, .alerts = db, .dashboard = db});
  }
  void TearDown() override {
    server.reset();
    StoreTest::TearDown();
  }
};

}  // namespace skerrywick::api::testing
