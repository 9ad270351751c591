// Which manifest rows one process takes: --shard I/N selects the rows whose index (from 0)
// mod N is I, so N processes with I = 0..N-1 split a manifest with no coordination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace batch {

struct Shard {
    uint64_t index = 0;
    uint64_t count = 1;  // the whole manifest by default

    bool selects(uint64_t row_index) const { return row_index % count == index; }
};

// "I/N": decimal digits only (no sign, no space), 0 <= I < N, both within 64 bits. Nothing,
// with the reason set, for anything else.
std::optional<Shard> parse_shard(std::string_view text, std::string &reason);

}  // namespace batch
