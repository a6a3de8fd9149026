// Live-event hubs: fan-out of new records to live-stream clients.
//
// Each client subscribes a bounded queue (room for `kHubQueueSize` events).
// `Broadcast` offers an event to every queue without ever waiting: a full queue
// loses that event for that client only. One event object is shared by every
// subscriber and never changed after it is published. `Close` (at shutdown)
// closes every queue, so that each stream ends, and turns later subscriptions
// into closed queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace skerrywick::api {

inline constexpr std::size_t kHubQueueSize = 100;

// One subscriber's queue. Any thread may offer; one reader takes events.
template <typename Event>
class EventQueue {
 public:
  using Ptr = std::shared_ptr<const Event>;

  enum class Wait { kEvent, kTimeout, kClosed };

  // Appends the event when there is room; never waits for the reader.
  bool Offer(Ptr event) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || events_.size() >= kHubQueueSize) return false;
      events_.push_back(std::move(event));
    }
    cv_.notify_one();
    return true;
  }

  // Waits up to `timeout` for an event. A closed queue answers kClosed at
  // once, also when events are still waiting in it.
  template <typename Rep, typename Period>
  Wait Next(std::chrono::duration<Rep, Period> timeout, Ptr* out) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return closed_ || !events_.empty(); });
    if (closed_) return Wait::kClosed;
    if (events_.empty()) return Wait::kTimeout;
    *out = std::move(events_.front());
    events_.pop_front();
    return Wait::kEvent;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      events_.clear();
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Ptr> events_;
  bool closed_ = false;
};

template <typename Event>
class Hub {
 public:
  using Queue = EventQueue<Event>;
  using QueuePtr = std::shared_ptr<Queue>;

  // A new queue in the set of clients; an already closed queue once the hub
  // has been closed.
  QueuePtr Subscribe() {
    auto q = std::make_shared<Queue>();
    std::unique_lock lock(mu_);
    if (closed_) {
      q->Close();
      return q;
    }
    clients_.insert(q);
    return q;
  }

  // Removes and closes the queue; a queue that is not subscribed is ignored.
  void Unsubscribe(const QueuePtr& q) {
    std::unique_lock lock(mu_);
    if (clients_.erase(q) > 0) q->Close();
  }

  // Offers the event to every client; never waits and never fails.
  void Broadcast(Event event) {
    std::shared_lock lock(mu_);
    if (closed_ || clients_.empty()) return;
    auto shared = std::make_shared<const Event>(std::move(event));
    for (const auto& q : clients_) q->Offer(shared);
  }

  std::size_t ClientCount() const {
    std::shared_lock lock(mu_);
    return clients_.size();
  }

  // Closes every client's queue and refuses new subscriptions. The closed
  // queues stay counted until their handlers unsubscribe them.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (const auto& q : clients_) q->Close();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<QueuePtr> clients_;
  bool closed_ = false;
};

}  // namespace skerrywick::api
