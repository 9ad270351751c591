// parse_shard against an independent reading of "I/N" (decimal digits only, both below 2^64, in
// 128-bit arithmetic, 0 <= I < N), and the partition its Shard selects: every row index is taken
// by exactly one of the shards of a count.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <batch/shard.h>

#include "fuzz_support.h"

namespace {

std::optional<uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<uint64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t slash = text.find('/');
    std::optional<uint64_t> index, count;
    if (slash != std::string::npos) {
        index = decimal(std::string_view(text).substr(0, slash));
        count = decimal(std::string_view(text).substr(slash + 1));
    }
    const bool valid = index && count && *count > 0 && *index < *count;

    std::string reason;
    const std::optional<batch::Shard> shard = batch::parse_shard(text, reason);
    if (shard.has_value() != valid)
        fuzz_support::fail("shard", valid ? "refused a valid I/N" : "accepted an invalid I/N");
    if (!shard) {
        if (reason.empty()) fuzz_support::fail("shard", "a refusal without a reason");
        return 0;
    }
    if (shard->index != *index || shard->count != *count)
        fuzz_support::fail("shard", "wrong value");
    // Row indexes near the shard's own and near the top of the range: each is selected by
    // this shard exactly when its remainder is this index.
    for (const uint64_t row : {shard->index, shard->index + shard->count, uint64_t{0}, UINT64_MAX,
                               UINT64_MAX - shard->index}) {
        if (shard->selects(row) != (row % shard->count == shard->index))
            fuzz_support::fail("shard", "selects a row of another shard");
    }
    return 0;
}
