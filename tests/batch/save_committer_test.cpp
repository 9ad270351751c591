// The committer from many workers at once, more saves under way than it has room for, so that
// workers wait for room and commit groups themselves: every save is committed exactly once, the
// completions of one worker come in its order, and no two completions (nor a completion and the
// end of a group) ever run at the same time, whichever thread runs them.
#include <fileio/file_io.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <batch/save_committer.h>

#include "tool_runner.h"

namespace {

std::string contents_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SaveCommitter, CommitsEverySaveOnceInOrderOneCompletionAtATime) {
    constexpr int kWorkers = 8;
    constexpr int kSavesEach = 100;  // 800 in all, against room for kMaxPendingSaves
    static_assert(kWorkers * kSavesEach > 4 * batch::kMaxPendingSaves, "room must run out");
    const tool_runner::TempDir dir;

    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    // Marks a completion or a group's end as running; counts one that began while another ran.
    struct Inside {
        std::atomic<bool> &flag;
        std::atomic<int> &overlaps;
        Inside(std::atomic<bool> &f, std::atomic<int> &o) : flag(f), overlaps(o) {
            if (flag.exchange(true)) ++overlaps;
        }
        ~Inside() { flag.store(false); }
    };
    std::mutex seen_mutex;
    std::vector<std::vector<int>> seen(kWorkers);  // per worker, the saves completed, in order
    std::atomic<int> failed{0};
    std::atomic<int> groups{0};
    {
        batch::SaveCommitter committer([&] {
            const Inside mark(inside, overlaps);
            ++groups;
        });
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                for (int i = 0; i < kSavesEach; ++i) {
                    const std::string text = std::to_string(w) + "/" + std::to_string(i);
                    auto save = std::make_unique<fileio::StagedSave>();
                    const auto staged = save->stage_checked(
                        dir.file(std::to_string(w) + "-" + std::to_string(i)),
                        {{reinterpret_cast<const uint8_t *>(text.data()), text.size()}}, 0644,
                        [](const struct stat &) { return false; });
                    if (staged.status != fileio::SaveStatus::saved) {
                        ++failed;
                        continue;
                    }
                    committer.submit(std::move(save), [&, w, i](const fileio::SaveResult &result) {
                        const Inside mark(inside, overlaps);
                        if (result.status != fileio::SaveStatus::saved) ++failed;
                        std::lock_guard<std::mutex> lock(seen_mutex);
                        seen[static_cast<size_t>(w)].push_back(i);
                    });
                }
            });
        }
        for (std::thread &worker : workers) worker.join();
        committer.finish();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GE(groups.load(), 1);
    for (int w = 0; w < kWorkers; ++w) {
        std::vector<int> expected;
        for (int i = 0; i < kSavesEach; ++i) expected.push_back(i);
        EXPECT_EQ(seen[static_cast<size_t>(w)], expected) << "worker " << w;
        for (int i = 0; i < kSavesEach; i += 37)
            EXPECT_EQ(contents_of(dir.file(std::to_string(w) + "-" + std::to_string(i))),
                      std::to_string(w) + "/" + std::to_string(i));
    }
}

}  // namespace
