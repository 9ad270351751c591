// One batch per output folder and shard: an advisory lock in OUT_DIR for the whole run, and one
// on OUT_DIR itself, so that two batches never write the same images and report at once. Shards of
// one manifest (the same N, other I) may share a folder, since their devices are disjoint; the same
// shard twice, shards of another count, or an unsharded batch beside any shard may not.
#pragma once

#include <fileio/descriptor.h>

#include <string>

#include "batch/shard.h"

namespace batch {

// The lock file's name in the output folder. It stays there after the run: removing a lock
// file races with the next run that opens it.
constexpr const char *kLockFileName = ".quorvex-batch.lock";

// The largest shard count the lock can tell apart (a byte range per count and per index).
constexpr uint64_t kMaxLockedShardCount = uint64_t{1} << 40;

class OutputLock {
  public:
    OutputLock() = default;
    ~OutputLock() { release(); }
    OutputLock(const OutputLock &) = delete;
    OutputLock &operator=(const OutputLock &) = delete;

    // Takes the lock for this shard (the whole manifest when shard.count is 1), or false with a
    // reason naming the folder and, when the system tells it, the other process. The folder
    // itself is locked too where its file system allows: a batch is refused while another runs
    // in the folder whose lock file was removed or replaced.
    bool acquire(const std::string &out_dir, const Shard &shard, std::string &reason);

    // For --check: false with acquire's reason when a batch holds a lock that keeps this shard
    // out, asked of the kernel without taking a lock or making the lock file. The folder's own
    // lock is not looked at (only taking it tells), so a batch whose lock file was removed is
    // seen by acquire alone.
    static bool probe(const std::string &out_dir, const Shard &shard, std::string &reason);

  private:
    void release();

    fileio::Descriptor folder_;  // the output folder, flock'ed shared while the run holds it
    fileio::Descriptor fd_;      // the lock file, with this run's byte ranges
};

}  // namespace batch
