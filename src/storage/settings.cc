// Placeholder definitions until the settings store lands.
#include "storage/db.h"

namespace skerrywick::storage {

Result<Setting> DB::GetSetting(const std::string&) { return common::Fail("not implemented"); }
Result<std::vector<Setting>> DB::AllSettings() { return common::Fail("not implemented"); }
Result<Setting> DB::SetSetting(const std::string&, const std::string&) { return common::Fail("not implemented"); }
Result<std::vector<Setting>> DB::SetSettings(const std::map<std::string, std::string>&) { return common::Fail("not implemented"); }
int64_t DB::RetentionDays() { return 7; }
LocalReceiverSignals DB::GetLocalReceiverSignals() { return {}; }
IngestSecurity DB::GetIngestSecurity() { return IngestSecurity{.RequireAuth = true}; }
Status DB::digestStoredSecrets() { return {}; }

}  // namespace skerrywick::storage
