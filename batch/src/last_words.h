// What the stop thread's last words (a second signal) reach: a pointer that its owner sets for
// as long as the object lives, read under a lock that the last words take and never give back,
// since the process ends right after them. So an owner that would clear the pointer, and then
// destroy the object, waits instead for that end once the last words have begun: the object
// outlives their use of it whatever way the owner's scope is left (a return, an exception).
#pragma once

#include <mutex>

namespace batch {

template <typename T>
class LastWordsSlot {
  public:
    LastWordsSlot() = default;
    LastWordsSlot(const LastWordsSlot &) = delete;
    LastWordsSlot &operator=(const LastWordsSlot &) = delete;

    // For the last words only: what is set now, with the lock held until the process ends.
    T *take_for_good() {
        mutex_.lock();
        return value_;
    }

    // Sets the slot to an object for the guard's lifetime: declared after the object, the guard
    // goes first, also when an exception leaves the scope.
    class Set {
      public:
        Set(LastWordsSlot &slot, T &value) : slot_(slot) { slot_.set(&value); }
        ~Set() { clear(); }
        Set(const Set &) = delete;
        Set &operator=(const Set &) = delete;
        // Before the scope ends, once the last words have nothing more to do with the object.
        void clear() { slot_.set(nullptr); }

      private:
        LastWordsSlot &slot_;
    };

  private:
    void set(T *value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = value;
    }

    std::mutex mutex_;
    T *value_ = nullptr;
};

}  // namespace batch
