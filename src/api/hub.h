// Live-event hubs: fan-out of new records to live-stream clients.
//
// Each client subscribes a bounded queue (room for `kHubQueueSize` events).
// `Broadcast` offers an event to every queue without ever waiting: a full queue
// loses that event for that client only. One event object is shared by every
// subscriber and never changed after it is published; its encoded text is
// made once, by the first subscriber that asks, and shared by the others.
// `Close` (at shutdown) closes every queue, so that each stream ends, and
// turns later subscriptions into closed queues.
//
// Publishing sits on the ingestion path, so a client that stopped reading
// (its queue full) costs a publisher one atomic load, and nothing at all is
// built for an event that no queue has room for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace skerrywick::api {

inline constexpr std::size_t kHubQueueSize = 100;

// One published event as every subscriber shares it.
template <typename Event>
class Published {
 public:
  explicit Published(Event event) : event_(std::move(event)) {}
  const Event& event() const { return event_; }

  // `encode(event())`, computed by the first caller; later callers get the
  // same result (text or error) without encoding again.
  template <typename Encode>
  const common::Result<std::string>& Encoded(Encode encode) const {
    std::call_once(once_, [&] { text_.emplace(encode(event_)); });
    return *text_;
  }

 private:
  const Event event_;
  mutable std::once_flag once_;
  mutable std::optional<common::Result<std::string>> text_;
};

// One subscriber's queue. Any thread may offer; one reader takes events.
template <typename Event>
class EventQueue {
 public:
  using Ptr = std::shared_ptr<const Published<Event>>;

  enum class Wait { kEvent, kTimeout, kClosed };

  // Appends the event when there is room; never waits for the reader.
  bool Offer(const Ptr& event) {
    if (full()) return false;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || events_.size() >= kHubQueueSize) return false;
      events_.push_back(event);
      size_.store(events_.size(), std::memory_order_relaxed);
      wake = reader_waiting_;
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // Whether the queue holds as many events as it can (seen without locking;
  // a reader may just be taking one out).
  bool full() const { return size_.load(std::memory_order_relaxed) >= kHubQueueSize; }

  // Waits up to `timeout` for an event and takes the oldest. A closed queue
  // answers kClosed at once, also when events are still waiting in it.
  template <typename Rep, typename Period>
  Wait Next(std::chrono::duration<Rep, Period> timeout, Ptr* out) {
    std::unique_lock lock(mu_);
    Wait w = WaitLocked(lock, timeout);
    if (w != Wait::kEvent) return w;
    *out = std::move(events_.front());
    events_.pop_front();
    size_.store(events_.size(), std::memory_order_relaxed);
    return w;
  }

  // As Next, but takes every waiting event at once (appended to `out`, oldest
  // first), so a reader that fell behind catches up in one go.
  template <typename Rep, typename Period>
  Wait TakeAll(std::chrono::duration<Rep, Period> timeout, std::vector<Ptr>* out) {
    std::unique_lock lock(mu_);
    Wait w = WaitLocked(lock, timeout);
    if (w != Wait::kEvent) return w;
    for (auto& e : events_) out->push_back(std::move(e));
    events_.clear();
    size_.store(0, std::memory_order_relaxed);
    return w;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      events_.clear();
      size_.store(0, std::memory_order_relaxed);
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
  template <typename Rep, typename Period>
  Wait WaitLocked(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout) {
    reader_waiting_ = true;
    cv_.wait_for(lock, timeout, [this] { return closed_ || !events_.empty(); });
    reader_waiting_ = false;
    if (closed_) return Wait::kClosed;
    if (events_.empty()) return Wait::kTimeout;
    return Wait::kEvent;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Ptr> events_;
  std::atomic<std::size_t> size_{0};  // events_.size(), for the lock-free full check
  bool reader_waiting_ = false;       // only then does an offer wake the reader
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
    clients_.push_back(q);
    return q;
  }

  // Removes and closes the queue; a queue that is not subscribed is ignored.
  void Unsubscribe(const QueuePtr& q) {
    std::unique_lock lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (*it == q) {
        clients_.erase(it);
        q->Close();
        return;
      }
    }
  }

  // Offers the event to every client; never waits and never fails.
  void Broadcast(Event event) {
    BroadcastWith([&] { return std::move(event); });
  }

  // As Broadcast, with the event built by `make()` only when some client has
  // room for it.
  template <typename Make>
  void BroadcastWith(Make make) {
    std::shared_lock lock(mu_);
    if (closed_) return;
    typename Queue::Ptr shared;
    for (const auto& q : clients_) {
      if (q->full()) continue;
      if (!shared) shared = std::make_shared<const Published<Event>>(make());
      q->Offer(shared);
    }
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
  std::vector<QueuePtr> clients_;
  bool closed_ = false;
};

}  // namespace skerrywick::api
