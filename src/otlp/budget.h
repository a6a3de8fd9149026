// The ingest budget: how many bytes of decoded records may wait to be queued
// with the store, across every request of both receivers at once.
//
// A request reserves the stored size of all its records before it builds
// any, and gives the reservation back record by record as each is queued.
// A request that does not fit while others hold the budget is refused with a
// retryable answer (HTTP 503, gRPC UNAVAILABLE); one larger than the whole
// budget can never fit and is refused as too large.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace skerrywick::otlp {

inline constexpr int64_t kDefaultIngestBudgetBytes = int64_t{512} << 20;

class IngestBudget {
 public:
  explicit IngestBudget(int64_t capacity) : capacity_(capacity) {}
  IngestBudget(const IngestBudget&) = delete;
  IngestBudget& operator=(const IngestBudget&) = delete;

  int64_t capacity() const { return capacity_; }
  int64_t used() const;
  // Takes `bytes` when they fit beside what is held; takes nothing otherwise.
  bool TryReserve(int64_t bytes);
  void Release(int64_t bytes);

 private:
  const int64_t capacity_;
  mutable std::mutex mu_;
  int64_t used_ = 0;
};

// The budget the receivers share unless they are given another.
IngestBudget& ProcessIngestBudget();

// One request's reservation: released as records are queued, and whatever is
// left when it ends.
class Reservation {
 public:
  Reservation() = default;
  Reservation(IngestBudget* budget, int64_t bytes) : budget_(budget), left_(bytes) {}
  Reservation(Reservation&& o) noexcept : budget_(o.budget_), left_(std::exchange(o.left_, 0)) {}
  Reservation& operator=(Reservation&& o) noexcept {
    if (this != &o) {
      Release(left_);
      budget_ = o.budget_;
      left_ = std::exchange(o.left_, 0);
    }
    return *this;
  }
  ~Reservation() { Release(left_); }
  // Gives back `bytes` of what is left (no more than that).
  void Release(int64_t bytes);

 private:
  IngestBudget* budget_ = nullptr;
  int64_t left_ = 0;
};

}  // namespace skerrywick::otlp
