// Flushes the workers' staged images to disk and renames them into place, on a thread of its own,
// so that no worker waits for the disk. Whatever has been submitted while one group was being
// flushed is flushed next as one group (one syncfs for all, then each renamed), which
// costs the disk about one wait for the whole group however many workers feed it. A worker that
// finds no room commits the waiting group itself; groups are still committed one at a time, in
// the order they were submitted.
#pragma once

#include <fileio/file_io.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace batch {

// The most staged images waiting for their commit at a time. Each holds a descriptor (and, when
// it replaces a file, a temporary), so that together with one being staged by each worker they
// stay within what one process may have under way. Room for a group being committed and as many
// again keeps the workers from waiting on the committer: at 64, 13 workers into a tmpfs made 5%
// fewer images.
constexpr size_t kMaxPendingSaves = 128;

class SaveCommitter {
  public:
    // Called once the save is committed or has failed, in the order the saves were submitted,
    // one at a time: on the committer's thread, or on a worker's that found no room.
    using Done = std::function<void(const fileio::SaveResult &)>;

    // after_group, when given, runs once every save of a group is done, where the group's Done
    // calls ran: what they left to do together (one write of their report lines).
    explicit SaveCommitter(std::function<void()> after_group = {});
    // Commits what was submitted, as finish() does.
    ~SaveCommitter();
    SaveCommitter(const SaveCommitter &) = delete;
    SaveCommitter &operator=(const SaveCommitter &) = delete;

    // Hands over a staged save. While kMaxPendingSaves are waiting or being committed, commits
    // the waiting ones itself, or waits while another group is being committed.
    void submit(std::unique_ptr<fileio::StagedSave> save, Done done);
    // Commits everything submitted so far, then stops the thread; nothing may be submitted after.
    void finish();

  private:
    struct Pending {
        std::unique_ptr<fileio::StagedSave> save;
        Done done;
    };
    void run();
    // Commits everything waiting as one group. Called with lock held and no group being
    // committed; lets the lock go meanwhile and holds it again on return.
    void commit_waiting(std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;  // all below; nothing else is taken while it is held
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Pending> waiting_;
    const std::function<void()> after_group_;
    size_t unfinished_ = 0;  // submitted and not yet done: waiting or in the group being committed
    size_t waiting_for_room_ = 0;  // workers in submit waiting for unfinished_ to fall
    bool committing_ = false;      // a group is being committed, by whichever thread
    bool finishing_ = false;
    std::thread thread_;
};

}  // namespace batch
