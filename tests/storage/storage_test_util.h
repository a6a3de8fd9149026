// Helpers shared by the store tests: temporary folders and environment.
#pragma once

#include "support/process.h"
#include "support/scoped.h"

namespace skerrywick::storage::testutil {

using skerrywick::testing::ScopedEnv;
using skerrywick::testing::TempDir;

}  // namespace skerrywick::storage::testutil
