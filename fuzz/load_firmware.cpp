// LoadFirmware on arbitrary file contents. A file is accepted exactly when it holds at least the
// 48-byte information header and that header starts with D, G; then the packager holds the whole
// file, the header and the start of the secure header; a refused file leaves it empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <quorvex/firmware_packager.h>

#include "fuzz_support.h"

namespace {

constexpr uint16_t kProductId = 0x1234;

void check(bool condition, const char *what) {
    if (!condition) fuzz_support::fail("load_firmware", what);
}

fuzz_support::MemoryFile *input_file = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_logging();
    input_file = new fuzz_support::MemoryFile();  // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input_file->set_contents(data, size);
    FirmwarePackager packager;
    check(packager.SetProductId(kProductId), "product id refused");
    const bool ok = packager.LoadFirmware(input_file->path());

    const bool expected = size >= INFO_HEADER_BYTES &&
                          data[size - INFO_HEADER_BYTES + INFO_TAG_0] == INFO_TAG_0_VALUE &&
                          data[size - INFO_HEADER_BYTES + INFO_TAG_1] == INFO_TAG_1_VALUE;
    check(ok == expected, ok ? "accepted a file without a valid header" : "refused a valid file");

    const auto &header = packager.secure_header();
    if (!ok) {
        check(packager.firmware_data().empty() && packager.body_len() == 0 &&
                  packager.output_len() == 0 && packager.output_data().empty(),
              "a refused file left data behind");
        check(std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; }),
              "a refused file touched the secure header");
        return 0;
    }
    const uint8_t *info = data + size - INFO_HEADER_BYTES;
    check(packager.firmware_data() == std::vector<uint8_t>(data, data + size), "file not kept");
    check(packager.body_len() == size - INFO_HEADER_BYTES, "wrong body length");
    check(packager.output_len() == packager.body_len(), "wrong output length");
    check(packager.output_data().size() >= size + SECURE_HEADER_BYTES, "output buffer too small");
    check(std::memcmp(packager.info_header().data(), info, INFO_HEADER_BYTES) == 0,
          "wrong information header");
    check(std::memcmp(header.data() + SH_INFO_HEADER, info, INFO_HEADER_BYTES) == 0,
          "information header not copied");
    const uint8_t fixed[] = {0xEF, 0xBE, 0xAD, 0xDE, 0x08, 0x00, 0x34, 0x12};
    check(std::memcmp(header.data() + SH_MARKER, fixed, sizeof fixed) == 0,
          "wrong marker, value 8 or product id");
    check(std::all_of(header.begin() + SH_CIPHER_HEADER_END, header.end(),
                      [](uint8_t b) { return b == 0; }),
          "loading wrote past the first 56 header bytes");
    return 0;
}
