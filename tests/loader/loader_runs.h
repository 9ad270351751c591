// The loader run over an image held in memory, whole or in pieces, for the loader's tests.
#pragma once

#include <loader/loader.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace loader_runs {

using Bytes = std::vector<uint8_t>;

struct Device {
    Bytes key;                          // the firmware key
    std::array<uint8_t, 32> pin{};      // the signer record's digest
    uint16_t product_id = 4660;         // quorvex's -i in the tests
    uint32_t base_addr = 0x01000000;    // the tools' default
    uint32_t slot_bytes = 0xFFFFFFFFu;  // any placement that does not wrap

    loader_config config() const {
        loader_config c{};
        c.firmware_key = key.data();
        c.record_sha256 = pin.data();
        c.product_id = product_id;
        c.base_addr = base_addr;
        c.slot_bytes = slot_bytes;
        return c;
    }
};

struct Run {
    loader_status status = LOADER_OK;
    loader_image_info info{};
    Bytes plain;  // the decrypted body, on LOADER_OK
};

// The image read in pieces of piece bytes (each pass), as a device reads its flash.
inline Run load(const Bytes &image, const Device &device, size_t piece = 0) {
    Run run;
    loader_context ctx;
    const loader_config config = device.config();
    if (piece == 0) {
        run.plain.resize(image.size());
        run.status = loader_load(&ctx, &config, image.data(), static_cast<uint32_t>(image.size()),
                                 run.plain.data(), &run.info);
        run.plain.resize(run.status == LOADER_OK ? run.info.body_len : 0);
        return run;
    }
    // Too short to hold a header to begin with: the whole image's call says what the loader
    // does with it.
    if (image.size() < LOADER_HEADER_BYTES) return load(image, device, 0);
    run.status = loader_begin(&ctx, &config, static_cast<uint32_t>(image.size()),
                              image.data() + image.size() - LOADER_HEADER_BYTES, &run.info);
    const size_t body = run.info.body_len;
    for (size_t at = 0; run.status == LOADER_OK && at < body; at += piece) {
        run.status = loader_absorb(&ctx, image.data() + at, std::min(piece, body - at));
    }
    if (run.status == LOADER_OK) run.status = loader_verify(&ctx);
    if (run.status == LOADER_OK) run.plain.resize(body);
    for (size_t at = 0; run.status == LOADER_OK && at < body; at += piece) {
        run.status = loader_decrypt(&ctx, image.data() + at, run.plain.data() + at,
                                    std::min(piece, body - at));
    }
    if (run.status != LOADER_OK) run.plain.clear();
    loader_wipe(&ctx);
    return run;
}

}  // namespace loader_runs
