#include "batch/save_committer.h"

#include <utility>

namespace batch {

SaveCommitter::SaveCommitter(std::function<void()> after_group)
    : after_group_(std::move(after_group)), thread_([this] { run(); }) {}

SaveCommitter::~SaveCommitter() { finish(); }

void SaveCommitter::submit(std::unique_ptr<fileio::StagedSave> save, Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return unfinished_ < kMaxPendingSaves; });
    waiting_.push_back({std::move(save), std::move(done)});
    ++unfinished_;
    ready_.notify_one();
}

void SaveCommitter::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        ready_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void SaveCommitter::run() {
    for (;;) {
        std::deque<Pending> group;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return finishing_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            group.swap(waiting_);
        }
        std::vector<fileio::StagedSave *> saves;
        for (Pending &pending : group) saves.push_back(pending.save.get());
        fileio::commit_together(saves, [&group](size_t i, const fileio::SaveResult &result) {
            group[i].save.reset();  // the temporary's slot and descriptor go back first
            group[i].done(result);
        });
        if (after_group_) after_group_();
        std::lock_guard<std::mutex> lock(mutex_);
        unfinished_ -= group.size();
        room_.notify_all();
    }
}

}  // namespace batch
