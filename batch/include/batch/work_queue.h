// A bounded queue from the manifest reader to the workers: the reader waits when it is full, so
// rows in flight stay a few per worker whatever the manifest's length. A waiting producer is woken
// once the queue is down to half, not at every item taken: it then refills half the queue at one
// go. Woken at every item, it traded the lock and a wake-up with the consumers for each row, and
// while it waited for a CPU to run on (with a worker on every CPU) they found the queue empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace batch {

template <typename T>
class WorkQueue {
  public:
    explicit WorkQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Waits for room; false, item dropped, once the queue is closed.
    bool push(T item) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        // Woken after the lock is let go, here and below: a thread woken on this CPU may run at
        // once, and had this one still held the lock, every other would have waited for it.
        ready_.notify_one();
        return true;
    }

    // Waits for an item; false once the queue is closed and empty.
    bool pop(T &item) {
        bool refill;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
            if (items_.empty()) return false;
            item = std::move(items_.front());
            items_.pop_front();
            refill = items_.size() <= capacity_ / 2;
        }
        if (refill) room_.notify_one();
        return true;
    }

    // No more pushes; the items already in are still handed out.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
        room_.notify_all();
    }

    // Drops what is queued and closes: a run that must stop takes no further rows.
    void abandon() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
        closed_ = true;
        ready_.notify_all();
        room_.notify_all();
    }

  private:
    const size_t capacity_;
    std::mutex mutex_;  // all below; nothing else is taken while it is held
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace batch
