// Streaming reader of the batch manifest: CSV (RFC 4180) whose header row names the columns in
// any order. The columns read are device, public_key and firmware_key; others are ignored. A
// UTF-8 byte-order mark at the start is skipped, CRLF and LF both end a row, blank lines are
// not rows, fields are taken as written (no trimming of spaces). Memory stays within a chunk and
// one row, whatever the manifest's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace batch {

struct ManifestRow {
    uint64_t index = 0;  // data rows counted from 0, as --shard counts them
    uint64_t line = 0;   // the line the row starts on, from 1, counting line feeds
    std::string device;
    std::string public_key;    // empty when the cell is empty or the column absent
    std::string firmware_key;  // a path, as written
};

class ManifestReader {
  public:
    static constexpr size_t kDefaultChunkBytes = 64 * 1024;
    // A longer field refuses the manifest: no cell this tool reads is near it, and an
    // unbounded field would let one line take all memory.
    static constexpr size_t kMaxFieldBytes = 64 * 1024;

    // Reads fd from its current position in chunks of chunk_bytes; the descriptor stays the
    // caller's. Throws std::bad_alloc only.
    explicit ManifestReader(int fd, size_t chunk_bytes = kDefaultChunkBytes);
    ~ManifestReader();
    ManifestReader(const ManifestReader &) = delete;
    ManifestReader &operator=(const ManifestReader &) = delete;

    enum class Next { row, end, error };

    // The next data row; the header is read and checked on the first call. After error, error()
    // says why (the manifest as a whole is unusable) and every further call returns error.
    Next next(ManifestRow &row);
    const std::string &error() const;

    // Known once next() has returned anything but error on its first call.
    bool has_public_key_column() const;
    bool has_firmware_key_column() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace batch
