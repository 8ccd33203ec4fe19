#include "internal/eventbus/heartbeat.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

namespace ostrel::eventbus {
namespace {

// The process's one heartbeat thread and the beats it owes, earliest first.
class Timer {
 public:
  static Timer& Get() {
    static Timer timer;
    return timer;
  }

  // Schedules the first beat one interval from now; gives the entry's id, or
  // 0 when that beat would fall after `end`.
  uint64_t Add(Message& msg, base::Clock::duration interval, base::Clock::time_point end) {
    base::Clock::time_point due = base::Clock::now() + interval;
    if (due > end) return 0;
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    uint64_t id = ++last_id_;
    entries_.emplace(id, Entry{&msg, interval, end, due});
    due_.emplace(due, id);
    if (due_.begin()->second == id) wake_.notify_all();
    return id;
  }

  // Drops the entry; waits only while its beat is being sent.
  void Remove(uint64_t id) {
    std::unique_lock lock(mu_);
    sent_.wait(lock, [&] { return beating_ != id; });
    auto it = entries_.find(id);
    if (it == entries_.end()) return;  // it ran out of time already
    due_.erase({it->second.due, id});
    entries_.erase(it);
  }

 private:
  struct Entry {
    Message* msg;
    base::Clock::duration interval;
    base::Clock::time_point end;
    base::Clock::time_point due;
  };

  Timer() = default;
  // At exit: the thread is stopped and joined before the members go.
  ~Timer() = default;

  void Run(std::stop_token stop) {
    // Process signals are for the threads that wait for them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        wake_.wait(lock, stop, [&] { return !due_.empty(); });
        continue;
      }
      const auto [when, id] = *due_.begin();
      if (base::Clock::now() < when) {
        // Woken early when an earlier beat is added or this one removed.
        wake_.wait_until(lock, stop, when, [&, first = *due_.begin()] {
          return due_.empty() || *due_.begin() != first;
        });
        continue;
      }
      due_.erase(due_.begin());
      Message* msg = entries_.at(id).msg;
      beating_ = id;
      lock.unlock();
      (void)msg->InProgress();
      lock.lock();
      beating_ = 0;
      sent_.notify_all();
      // The owner waited for this beat, so the entry is still there.
      Entry& e = entries_.at(id);
      base::Clock::time_point next = base::Clock::now() + e.interval;
      if (next > e.end) {
        entries_.erase(id);
        continue;
      }
      e.due = next;
      due_.emplace(next, id);
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;  // the timer: a new first beat
  std::condition_variable sent_;      // owners: a beat was sent
  std::map<uint64_t, Entry> entries_;
  std::set<std::pair<base::Clock::time_point, uint64_t>> due_;
  uint64_t last_id_ = 0;
  uint64_t beating_ = 0;  // the entry whose beat is being sent; 0: none
  std::jthread thread_;   // last: stopped and joined first
};

}  // namespace

Heartbeat::Heartbeat(Message& msg, base::Clock::duration interval,
                     base::Clock::duration stop_after) {
  if (interval <= base::Clock::duration::zero() || stop_after < interval) return;
  id_ = Timer::Get().Add(msg, interval, base::Clock::now() + stop_after);
}

Heartbeat::~Heartbeat() {
  if (id_ != 0) Timer::Get().Remove(id_);
}

}  // namespace ostrel::eventbus
