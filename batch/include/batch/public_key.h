// A device's P-256 public point as the manifest gives it: SEC1 uncompressed, "04" then X and Y
// big-endian, 130 hexadecimal digits in either case.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace batch {

// The coordinates as the cipher library takes them: 32-byte little-endian integers.
struct PublicPoint {
    std::array<uint8_t, 32> x{};
    std::array<uint8_t, 32> y{};
};

// Holds a loaded P-256 group so that checking many points costs one group load. No state is
// shared between readers: give each thread its own.
class PublicKeyReader {
  public:
    // Throws std::runtime_error when mbedTLS cannot load the group (out of memory).
    PublicKeyReader();
    ~PublicKeyReader();
    PublicKeyReader(const PublicKeyReader &) = delete;
    PublicKeyReader &operator=(const PublicKeyReader &) = delete;

    // The point, or nothing with the reason set (wrong length, not hexadecimal, no 04 prefix,
    // not on the curve). The reason never repeats the text.
    std::optional<PublicPoint> read(std::string_view hex, std::string &reason) const;

  private:
    struct Group;
    std::unique_ptr<Group> group_;
};

}  // namespace batch
