// A 64-bit digest of a device name, for the memory-bounded indexes of the manifest check and
// the report: eight bytes per device instead of the name. The first 64 bits of SHA-256, so that
// no one can make names that collide on purpose; the users still treat a match as a candidate.
#pragma once

#include <cstdint>
#include <string_view>

namespace batch {

uint64_t device_hash(std::string_view name);

}  // namespace batch
