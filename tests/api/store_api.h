// The API over a real store in a temporary folder, serving on loopback, and
// a one-call client for it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "serving_api.h"
#include "storage/records_fixture.h"
#include "support/raw_client.h"

namespace skerrywick::api::testing {

// One answer, read whole.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
  // The `error` of an error reply.
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<no error: " + body + ">";
  }
};

class StoreApiTest : public storage::testutil::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db = db_.get();
    api = std::make_unique<ServingApi>(
        Stores{.telemetry = *db, .settings = *db, .alerts = db, .settings_store = db});
    ASSERT_GT(api->port(), 0);
  }
  void TearDown() override {
    api.reset();  // no request may still be running
    StoreTest::TearDown();
  }

  Server& server() { return api->server(); }

  // One request on a connection of its own.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    skerrywick::testing::RawClient c(api->port());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty() || method == "PUT" || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    auto r = c.RoundTrip(req + "\r\n" + body);
    if (!r) return Reply{.status = -1};
    return Reply{.status = r->status, .content_type = r->headers["content-type"], .body = r->body};
  }

  storage::DB* db = nullptr;
  std::unique_ptr<ServingApi> api;
};

}  // namespace skerrywick::api::testing
