// The report read back for --resume: for each device whose last line says ok, the digest of the
// image that line recorded and a digest of what made it (the release binding). Lines that are not
// report objects (garbage, or the torn last line of a killed writer) are skipped, never fatal.
//
// Memory: one entry per device whose last line is ok, keyed by a 64-bit digest of the name
// (8 bytes) holding two 32-byte digests, in a hash map (about 110 bytes with its overhead);
// the 64-bit digest of each failed device's name; none per line, no names. Two names with the same
// 64-bit digest can only cost a redone image: the caller skips a device only when the file in place
// has the recorded SHA-256, which another device's image cannot have.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batch/report_line.h"

namespace batch {

// One digest of all the fields of a release binding, in a fixed order.
Sha256 release_digest(const ReleaseBinding &release);

// What an ok line recorded, as the index keeps it.
struct OkImage {
    Sha256 image_sha256{};
    Sha256 release{};    // release_digest of the line's binding
    bool bound = false;  // the line carried a binding: an unbound one matches no release
    std::array<uint8_t, 3> signed_tail{};  // the line's signed_tail, of signed_tail_length bytes
    uint8_t signed_tail_length = 0;
};

class ReportIndex {
  public:
    // A longer line is skipped without being held.
    static constexpr size_t kMaxLineBytes = 256 * 1024;

    // How a line is read: a report's, or another JSON Lines file's lines read as report entries
    // (two-step signing's requests).
    using LineParser = std::optional<ReportEntry> (*)(std::string_view line);

    // Reads the report from fd's position to its end (the descriptor stays the caller's), its
    // lines parsed on up to threads threads. False, error set to the errno, only when reading
    // fails: the caller, who knows which file it is, words it (fileio::read_failure).
    bool read(int fd, int &error, LineParser parse = parse_report_line, size_t threads = 1);

    // What the device's last line recorded, when that line says ok.
    std::optional<OkImage> ok_image(std::string_view device) const;

    // The device's last line says failed.
    bool failed(std::string_view device) const;

    size_t ok_devices() const { return ok_.size(); }
    uint64_t lines() const { return lines_; }            // complete lines read
    uint64_t skipped_lines() const { return skipped_; }  // complete lines that were no entry
    // The report does not end with a line feed: its last line was torn. A writer that appends
    // must first end that line, or its own first line would join the fragment and be lost.
    bool torn_tail() const { return torn_tail_; }

  private:
    void take(const std::vector<std::string> &lines, size_t threads);

    LineParser parse_ = parse_report_line;
    std::unordered_map<uint64_t, OkImage> ok_;
    std::unordered_set<uint64_t> failed_;  // 8 bytes and its overhead per failed device
    uint64_t lines_ = 0;
    uint64_t skipped_ = 0;
    bool torn_tail_ = false;
};

}  // namespace batch
