// Placeholder definitions until collector sightings land.
#include "storage/db.h"

namespace skerrywick::storage {

Status DB::SightCollector(const std::string&, Time) { return common::Fail("not implemented"); }
void DB::forgetCollector(const std::string&) {}
void DB::noteCollectorSeen(const std::string&) {}
bool DB::shouldWriteSighting(const std::string&, Time) { return false; }

}  // namespace skerrywick::storage
