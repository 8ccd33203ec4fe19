// A bounded first-in first-out queue between tasks, and its receiving end.
//
// Built for one busy sender and one busy receiver: a send wakes the receiver
// only when the receiver waits on an empty queue, and a receiver that finds
// the queue empty waits and then takes everything queued at once, handing the
// batch out item by item without touching the senders' lock again. Items the
// receiver has taken but not yet handed out still count against the capacity.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace base {

// The lock of a channel: held for a push or a swap of two vectors, so a task
// that finds it taken spins rather than sleeps, and yields when the holder
// was put off the processor.
class ChannelLock {
 public:
  void lock() {
    for (int i = 1; busy_.test_and_set(std::memory_order_acquire); ++i) {
      if (i % 64 == 0) std::this_thread::yield();
    }
  }
  bool try_lock() { return !busy_.test_and_set(std::memory_order_acquire); }
  void unlock() { busy_.clear(std::memory_order_release); }

 private:
  std::atomic_flag busy_;
};

// Thread-safe. Receivers take turns: while one waits for an item, another
// waits for it to finish (an abandoned or closed channel ends both waits).
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full. False, with the item dropped, when the
  // context ended first or the receiver has gone; sending after Close is a bug.
  bool Send(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    if (!HasRoom()) {
      lock.unlock();
      SpinUntil([&] { return gone_.load() || queued_.load() + taken_.load() < capacity_; });
      lock.lock();
    }
    if (!HasRoom()) {
      send_waiting_.fetch_add(1);
      ctx.Wait(not_full_, lock, [&] { return HasRoom(); });
      send_waiting_.fetch_sub(1);
    }
    if (abandoned_ || !HasRoom()) return false;
    Push(std::move(item));
    return true;
  }

  // Sends without waiting; false (item dropped) when the queue is full.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (abandoned_ || !HasRoom()) return false;
    Push(std::move(item));
    return true;
  }

  // Whether a send would find the queue full (a hint: a receiver may make
  // room at any moment).
  bool Full() const {
    std::lock_guard lock(mu_);
    return !HasRoom();
  }

  // After Close a receiver gets the items still queued, then the end.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ended_.store(true);
    not_empty_.notify_all();
  }

  // The next item; nullopt at the end (closed and drained, or abandoned) or
  // when the context ends first (tell them apart with ctx.Err()).
  std::optional<T> Recv(const Context& ctx) {
    std::lock_guard turn(recv_mu_);
    if (gone_.load()) return std::nullopt;
    if (next_ == batch_.size()) {
      batch_.clear();
      next_ = 0;
      std::unique_lock lock(mu_);
      auto ready = [&] { return abandoned_ || closed_ || !items_.empty(); };
      if (!ready()) {
        lock.unlock();
        SpinUntil([&] { return queued_.load() > 0 || ended_.load(); });
        lock.lock();
      }
      if (!ready()) {
        ++recv_waiting_;
        ctx.Wait(not_empty_, lock, ready);
        --recv_waiting_;
      }
      if (abandoned_ || items_.empty()) return std::nullopt;
      batch_.swap(items_);
      taken_.store(batch_.size());
      queued_.store(0);
    }
    std::optional<T> item(std::in_place, std::move(batch_[next_++]));
    // The room this makes is told only to a sender that waits for it.
    taken_.fetch_sub(1);
    if (send_waiting_.load() > 0) {
      std::lock_guard lock(mu_);
      not_full_.notify_all();
    }
    return item;
  }

  // The receiver gives up: queued items are dropped, and every send, waiting
  // or later, fails at once.
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    gone_.store(true);
    ended_.store(true);
    items_.clear();
    queued_.store(0);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // The items queued and not yet handed out.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return abandoned_ ? 0 : items_.size() + taken_.load();
  }

 private:
  // Under mu_. `taken_` is read after a waiting sender made itself known
  // (send_waiting_) and written before the receiver looks for one, so one of
  // the two always sees the other.
  bool HasRoom() const { return abandoned_ || items_.size() + taken_.load() < capacity_; }

  // Under mu_. Only a waiting receiver needs waking, and it waits only on an
  // empty queue.
  void Push(T&& item) {
    items_.push_back(std::move(item));
    queued_.store(items_.size());
    if (recv_waiting_ > 0) not_empty_.notify_one();
  }

  // A wait that is about to end costs less spun than slept: the other side
  // of a busy channel comes back within microseconds, a wake-up costs more.
  // So a task that must wait first watches the counters for a few
  // microseconds, and only then sleeps on the condition.
  template <typename Pred>
  static void SpinUntil(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    for (int i = 1;; ++i) {
      if (pred()) return;
      if (i % 64 == 0) {
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::yield();
      }
    }
  }

  const std::size_t capacity_;

  mutable ChannelLock mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::vector<T> items_;  // queued, oldest first
  bool closed_ = false;
  bool abandoned_ = false;
  int recv_waiting_ = 0;
  std::atomic<int> send_waiting_{0};
  std::atomic<std::size_t> queued_{0};  // items_.size(), for spinning
  std::atomic<bool> ended_{false};     // closed or abandoned, for spinning

  std::mutex recv_mu_;             // a receiver's turn (it may wait long)
  std::vector<T> batch_;           // taken by the receiver; under recv_mu_
  std::size_t next_ = 0;           // the next of batch_ to hand out
  std::atomic<std::size_t> taken_{0};  // taken and not yet handed out
  std::atomic<bool> gone_{false};  // abandoned, for the receiver's side
};

// The receiving end of a channel.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  // See Channel::Recv.
  std::optional<T> Recv(const Context& ctx) const { return ch_->Recv(ctx); }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

}  // namespace base
