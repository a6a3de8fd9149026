/*
 * Keeps a mutex-guarded count of reserved bytes against a fixed capacity; a Reservation hands
 * bytes back to the budget it came from, never more than it still holds.
 */
#include "otlp/budget.h"

#include <algorithm>

namespace skerrywick::otlp {

int64_t IngestBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool IngestBudget::TryReserve(int64_t bytes) {
  std::lock_guard lock(mu_);
  // Subtracting rather than adding keeps the sum from overflowing: with capacity 100 and 90 used,
  // 10 fits but 11 is refused.
  if (bytes > capacity_ - used_) return false;
  used_ += bytes;
  return true;
}

void IngestBudget::Release(int64_t bytes) {
  std::lock_guard lock(mu_);
  used_ = std::max<int64_t>(0, used_ - bytes);
}

IngestBudget& ProcessIngestBudget() {
  static IngestBudget budget(kDefaultIngestBudgetBytes);
  return budget;
}

void Reservation::Release(int64_t bytes) {
  bytes = std::min(bytes, left_);
  if (budget_ == nullptr || bytes <= 0) return;
  left_ -= bytes;
  budget_->Release(bytes);
}

}  // namespace skerrywick::otlp
