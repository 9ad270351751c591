// from_text<int> against an independent reading of the same rules (int_oracle.h). Any
// disagreement, or any exception but std::bad_cast, aborts.
#include <command_line/cmdline.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>

#include "fuzz_support.h"
#include "int_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::optional<int> expected = fuzz_support::expected_int(text);
    try {
        const int value = cmdline::from_text<int>(text);
        if (!expected) fuzz_support::fail("from_text_int", "accepted a text that must be refused");
        if (value != *expected) fuzz_support::fail("from_text_int", "wrong value");
    } catch (const std::bad_cast &) {
        if (expected) fuzz_support::fail("from_text_int", "refused a valid number");
    }
    return 0;
}
