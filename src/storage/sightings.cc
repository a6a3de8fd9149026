// Collector sightings: the first record of a collector id registers it, and
// later records move its heartbeat forward, at most one write per id every
// ten seconds.
#include <chrono>

#include "common/log.h"
#include "common/strings.h"
#include "storage/db.h"

namespace skerrywick::storage {

using common::Cat;

namespace {
constexpr std::chrono::seconds kSightingInterval{10};
}  // namespace

void DB::noteCollectorSeen(const std::string& collector_id) {
  std::string_view id = common::TrimSpace(collector_id);
  if (id.empty() || id == "local") return;
  std::string key(id);
  Time now = common::Now();
  if (!shouldWriteSighting(key, now)) return;
  if (auto st = SightCollector(key, now); !st) {
    common::Log(Cat("[storage] could not record sighting of collector ", common::QuoteForLog(key), ": ",
                    st.error().message()));
  }
}

// The time is stored before the write, so a failed write is not repeated
// until the interval has passed.
bool DB::shouldWriteSighting(const std::string& id, Time now) {
  std::lock_guard lock(sightings_mu_);
  auto it = sightings_.find(id);
  if (it != sightings_.end() && now - it->second < kSightingInterval) return false;
  sightings_[id] = now;
  return true;
}

Status DB::SightCollector(const std::string& collector_id, Time at) {
  std::string id(common::TrimSpace(collector_id));
  if (id.empty()) {
    return common::Fail(common::Error(kErrInvalidCollector,
                                      Cat(kErrInvalidCollector.text, ": sighting collector id must not be blank")));
  }
  auto res = execWrite(
      "INSERT INTO collector_registrations (collector_id, name, kind, endpoint, registered_at, last_heartbeat) "
      "VALUES (?, ?, 'branch', '', ?, ?) "
      "ON CONFLICT (collector_id) DO UPDATE SET "
      "last_heartbeat = greatest(collector_registrations.last_heartbeat, excluded.last_heartbeat)",
      {id, id, at, at});
  if (!res) return common::Fail(res.error().Wrap("record collector sighting"));
  return {};
}

void DB::forgetCollector(const std::string& collector_id) {
  std::lock_guard lock(sightings_mu_);
  sightings_.erase(std::string(common::TrimSpace(collector_id)));
}

}  // namespace skerrywick::storage
