#include "batch/save_committer.h"

#include <utility>

namespace batch {

SaveCommitter::SaveCommitter(std::function<void()> after_group)
    : after_group_(std::move(after_group)), thread_([this] { run(); }) {}

SaveCommitter::~SaveCommitter() { finish(); }

void SaveCommitter::submit(std::unique_ptr<fileio::StagedSave> save, Done done) {
    bool first;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (unfinished_ >= kMaxPendingSaves) {
            // No room: this worker commits what waits rather than leave its CPU idle until the
            // committer's thread gets one (with a worker on every CPU, that thread can wait for
            // one longer than the workers take to fill the room).
            if (!committing_ && !waiting_.empty()) {
                commit_waiting(lock);
            } else {
                ++waiting_for_room_;
                room_.wait(lock);
                --waiting_for_room_;
            }
        }
        waiting_.push_back({std::move(save), std::move(done)});
        ++unfinished_;
        first = waiting_.size() == 1;  // the committer's thread waits only while there is none
    }
    // Woken after the lock is let go: the committer, woken on this CPU, may run at once, and had
    // this worker still held the lock, every other worker would have waited for it.
    if (first) ready_.notify_one();
}

void SaveCommitter::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SaveCommitter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return !committing_ && (finishing_ || !waiting_.empty()); });
        if (waiting_.empty()) return;
        commit_waiting(lock);
    }
}

void SaveCommitter::commit_waiting(std::unique_lock<std::mutex> &lock) {
    committing_ = true;
    std::deque<Pending> group;
    group.swap(waiting_);
    lock.unlock();
    std::vector<fileio::StagedSave *> saves;
    for (Pending &pending : group) saves.push_back(pending.save.get());
    fileio::commit_together(saves, [this, &group](size_t i, const fileio::SaveResult &result) {
        group[i].save.reset();  // the temporary's slot and descriptor go back first
        group[i].done(result);
        // Its room is free at once, not when the whole group is done: a worker waiting for it
        // goes on making images meanwhile.
        bool wanted;
        {
            std::lock_guard<std::mutex> held(mutex_);
            --unfinished_;
            wanted = waiting_for_room_ > 0;
        }
        if (wanted) room_.notify_one();
    });
    if (after_group_) after_group_();
    group.clear();  // what the Done calls held goes before the lock is taken again
    lock.lock();
    committing_ = false;
    // Whoever commits next may be waiting: a worker for room, the committer's thread for its turn.
    lock.unlock();
    room_.notify_all();
    ready_.notify_one();
    lock.lock();
}

}  // namespace batch
