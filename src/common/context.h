// A cancellable context: long-running loops wait on it and end once it is
// cancelled. Cancelling wakes every waiter at once and runs the registered
// cancellation callbacks, so work blocked elsewhere (a socket, an HTTP
// transfer) can be woken too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace skerrywick::common {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel() {
    {
      std::lock_guard lock(mu_);
      if (cancelled_.exchange(true)) return;
    }
    cv_.notify_all();
    std::lock_guard lock(callbacks_mu_);
    for (auto& [id, fn] : callbacks_) fn();
    callbacks_.clear();
  }
  // Cheap enough to ask between the lines of a file.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Waits for `d` or until cancelled; returns false when cancelled.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return cancelled_.load(); });
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return cancelled_.load(); });
  }

  // A registered cancellation callback; destroying it unregisters the
  // callback and waits for a call in progress.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(const Context* ctx, uint64_t id) : ctx_(ctx), id_(id) {}
    Subscription(Subscription&& o) noexcept : ctx_(o.ctx_), id_(o.id_) { o.ctx_ = nullptr; }
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    ~Subscription() {
      if (ctx_ == nullptr) return;
      std::lock_guard lock(ctx_->callbacks_mu_);
      ctx_->callbacks_.erase(id_);
    }

   private:
    const Context* ctx_ = nullptr;
    uint64_t id_ = 0;
  };

  // Runs `fn` once when the context is cancelled, on the cancelling thread;
  // at once, on this thread, when it already is. `fn` must not block and must
  // not destroy its own subscription.
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const {
    {
      std::lock_guard lock(callbacks_mu_);
      if (!cancelled()) {
        uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(fn));
        return Subscription(this, id);
      }
    }
    fn();
    return Subscription();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex callbacks_mu_;
  mutable std::map<uint64_t, std::function<void()>> callbacks_;
  mutable uint64_t next_id_ = 0;
};

}  // namespace skerrywick::common
