/*
 * Reads a shard given as I/N, such as 0/4 to 3/4, and explains a refusal in words that follow the
 * option's text.
 */
#include "batch/shard.h"

#include <limits>

namespace batch {

namespace {

bool parse_decimal(std::string_view text, uint64_t &value) {
    if (text.empty()) return false;
    uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so result never wraps: after 1844674407370955161 a digit 5
        // still fits in 64 bits, a 6 is refused.
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

}  // namespace

std::optional<Shard> parse_shard(std::string_view text, std::string &reason) {
    const size_t slash = text.find('/');
    Shard shard;
    // The slash test must come first, as the substr calls rely on it. A second slash, as in 1/2/3,
    // lands in the count and fails as a non-digit.
    if (slash == std::string_view::npos || !parse_decimal(text.substr(0, slash), shard.index) ||
        !parse_decimal(text.substr(slash + 1), shard.count)) {
        reason = "is not I/N with I and N decimal numbers (digits only)";
        return std::nullopt;
    }
    if (shard.count == 0) {
        reason = "has N = 0; N must be at least 1";
        return std::nullopt;
    }
    if (shard.index >= shard.count) {
        reason = "has I = " + std::to_string(shard.index) +
                 ", not below N = " + std::to_string(shard.count) + " (I counts from 0)";
        return std::nullopt;
    }
    return shard;
}

}  // namespace batch
