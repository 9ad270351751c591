// ParseBaseAddr against an independent reading of strtoul's base-16 rules with a 32-bit limit
// (hex_oracle.h); a refused text must leave the previous base address in place. The whole-number
// reading of quorvex-batch and quorvex-verify against its own oracle, and where it takes a text,
// for the address ParseBaseAddr reads from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <image/base_address.h>
#include <quorvex/firmware_packager.h>

#include "fuzz_support.h"
#include "hex_oracle.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::optional<uint32_t> expected = fuzz_support::expected_addr(text);

    FirmwarePackager packager;
    const uint32_t before = 0x89abcdefu;
    if (!packager.ParseBaseAddr("89abcdef") || packager.load_addr() != before) {
        fuzz_support::fail("base_addr", "a plain hex text was not read");
    }
    const bool ok = packager.ParseBaseAddr(text);
    if (ok != expected.has_value()) {
        fuzz_support::fail(
            "base_addr", ok ? "accepted a value above 32 bits" : "refused a value within 32 bits");
    }
    if (packager.load_addr() != (ok ? *expected : before)) {
        fuzz_support::fail("base_addr", ok ? "wrong value" : "a refusal changed load_addr");
    }

    // The other tools' reading takes a subset of those texts, each for the same address.
    std::string error;
    const std::optional<uint32_t> whole = image_format::parse_whole_base_address(text, error);
    if (whole != fuzz_support::expected_whole_addr(text)) {
        fuzz_support::fail("base_addr", whole ? "the whole-number reading took another text or "
                                                "value"
                                              : "the whole-number reading refused a number");
    }
    if (whole && whole != expected) {
        fuzz_support::fail("base_addr", "the two readings give different addresses");
    }
    if (!whole && (error.empty() || error[0] != '"')) {
        fuzz_support::fail("base_addr", "a refusal without its quoted text");
    }
    return 0;
}
