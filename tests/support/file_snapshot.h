// What a directory tree and a single node look like, to show that a run changed nothing it
// should not have: the entries with their contents, and a node's identity.
#ifndef QUORVEX_TESTS_FILE_SNAPSHOT_H
#define QUORVEX_TESTS_FILE_SNAPSHOT_H

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace file_snapshot {

// Every entry below root but the log directory: a link by its target, a file by its size and
// an FNV-1a digest of its bytes (short enough to read in a failure message).
inline std::map<std::string, std::string> snapshot(const tool_runner::fs::path &root) {
    namespace fs = tool_runner::fs;
    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = fs::relative(it->path(), root).string();
        if (name == "log_quorvex") {
            it.disable_recursion_pending();
        } else if (it->is_symlink()) {
            found[name] = "link to " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            uint64_t digest = 0xcbf29ce484222325u;
            for (uint8_t byte : tool_runner::read_file(it->path()))
                digest = (digest ^ byte) * 0x100000001b3u;
            found[name] = "file of " + std::to_string(it->file_size()) + " bytes, digest " +
                          std::to_string(digest);
        } else {
            found[name] = "other";
        }
    }
    return found;
}

// A node as lstat sees it, the link itself rather than its target.
struct NodeState {
    bool ok = false;
    struct stat st {};
};

inline NodeState node(const std::string &path) {
    NodeState state;
    state.ok = lstat(path.c_str(), &state.st) == 0;
    return state;
}

// The same node, of the same kind and mode: not replaced by a new file.
inline void expect_same_node(const NodeState &before, const NodeState &after) {
    ASSERT_TRUE(before.ok && after.ok);
    EXPECT_EQ(before.st.st_ino, after.st.st_ino) << "the node was replaced";
    EXPECT_EQ(before.st.st_mode, after.st.st_mode);
    EXPECT_EQ(before.st.st_rdev, after.st.st_rdev);
}

}  // namespace file_snapshot

#endif
