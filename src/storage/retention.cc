// Placeholder definitions until retention lands.
#include "storage/db.h"

namespace skerrywick::storage {

Result<DeletedCounts> DB::DeleteOldDataByHours(int64_t, DeletedCounts*) { return common::Fail("not implemented"); }
Result<DeletedCounts> DB::EnforceRetentionHours(int64_t h, DeletedCounts* c) { return DeleteOldDataByHours(h, c); }

}  // namespace skerrywick::storage
