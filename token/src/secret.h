// Bytes that are wiped when they go out of scope: PINs.
#ifndef QUORVEX_TOKEN_SECRET_H
#define QUORVEX_TOKEN_SECRET_H

#include <cstdint>
#include <vector>

#include <mbedtls/platform_util.h>

namespace token {

class Secret {
  public:
    Secret() = default;
    ~Secret() { wipe(); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    // Sized once: growing would leave an unwiped copy behind.
    void assign(const uint8_t *data, size_t length) {
        wipe();
        bytes_.assign(data, data + length);
    }
    void wipe() {
        if (!bytes_.empty()) mbedtls_platform_zeroize(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    uint8_t *data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace token

#endif
