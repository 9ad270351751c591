// The report against its reader:
// - any bytes read as a report count their lines and say whether the last one is torn;
// - an entry made from the input writes one line that reads back to the same fields (a device
//   name that is not UTF-8 comes back with U+FFFD for its bad bytes);
// - that line after the input (ended by a line feed) decides its device's state, whatever
//   garbage came before.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include <batch/report_index.h>
#include <batch/report_line.h>

#include "fuzz_support.h"

namespace {

// The file is shared between calls and refilled on each one; the index must be fully read before
// the descriptor is closed.
batch::ReportIndex index_of(fuzz_support::MemoryFile &file, const std::string &text) {
    file.set_contents(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    const int fd = open(file.path().c_str(), O_RDONLY);
    if (fd < 0) fuzz_support::fail("report", "cannot open the input");
    batch::ReportIndex index;
    int error = 0;
    if (!index.read(fd, error)) fuzz_support::fail("report", "reading a file failed");
    close(fd);
    return index;
}

// dump() throws type_error on invalid UTF-8 under its default error handler, so the JSON library
// itself decides what counts as bad bytes.
bool is_utf8(const std::string &text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error &) {
        return false;
    }
}

// Splits the input at its first zero bytes: device, error, image.
batch::ReportEntry entry_of(const std::string &text) {
    batch::ReportEntry entry;
    // Without a zero byte the whole text is the device and the other two stay empty. Only two zero
    // bytes split: "a", "b" and "c" joined by them give the three fields, and further ones stay
    // inside image.
    const size_t first = text.find('\0');
    entry.device = text.substr(0, first);
    const std::string rest = first == std::string::npos ? "" : text.substr(first + 1);
    const size_t second = rest.find('\0');
    entry.error = rest.substr(0, second);
    entry.image = second == std::string::npos ? "" : rest.substr(second + 1);
    // The length's parity picks the status, so an empty input makes a failed entry with three
    // empty texts.
    entry.status = text.size() % 2 ? batch::DeviceStatus::ok : batch::DeviceStatus::failed;
    entry.bytes = text.size() * 0x9E3779B97F4A7C15u;
    // The sums wrap modulo 256. For the odd lengths of ok entries the four digests always differ,
    // so swapped fields would show: length 1 starts them with 1, 3, 5 and 7.
    for (size_t i = 0; i < 32; ++i) {
        entry.sha256[i] = static_cast<uint8_t>(text.size() + i);
        entry.release.record_sha256[i] = static_cast<uint8_t>(text.size() * 3 + i);
        entry.release.firmware_sha256[i] = static_cast<uint8_t>(text.size() * 5 + i);
        entry.release.device_key_sha256[i] = static_cast<uint8_t>(text.size() * 7 + i);
    }
    entry.release.product_id = static_cast<uint16_t>(text.size());
    entry.release.base_addr = static_cast<uint32_t>(text.size() * 0x01000193u);
    return entry;
}

// For bad bytes this asks only that at least one U+FFFD came back; the surrounding text is not
// compared.
void expect_text(const std::string &written, const std::string &read) {
    if (is_utf8(written)) {
        if (read != written) fuzz_support::fail("report", "text changed");
    } else if (read.find("\xef\xbf\xbd") == std::string::npos) {
        fuzz_support::fail("report", "bad bytes not replaced");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz_support::MemoryFile file;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const auto plain = index_of(file, input);
    const auto feeds = static_cast<uint64_t>(std::count(input.begin(), input.end(), '\n'));
    if (plain.lines() != feeds || plain.skipped_lines() > feeds) {
        fuzz_support::fail("report", "line count");
    }
    // The size test comes first because back() on an empty string is undefined. "a\nb" counts one
    // line and has a torn tail.
    if (plain.torn_tail() != (size > 0 && input.back() != '\n')) {
        fuzz_support::fail("report", "torn tail");
    }

    const batch::ReportEntry entry = entry_of(input);
    const std::string line = batch::report_line(entry);
    // The empty test is needed: size() - 1 would wrap to npos, which is also what find returns,
    // and an empty line would pass.
    if (line.empty() || line.find('\n') != line.size() - 1) {
        fuzz_support::fail("report", "not exactly one line");
    }
    const auto back = batch::parse_report_line(std::string_view(line).substr(0, line.size() - 1));
    if (!back || back->status != entry.status) fuzz_support::fail("report", "line not read back");
    expect_text(entry.device, back->device);
    if (entry.status == batch::DeviceStatus::ok) {
        expect_text(entry.image, back->image);
        if (back->bytes != entry.bytes || back->sha256 != entry.sha256 ||
            back->release != entry.release || !back->bound) {
            fuzz_support::fail("report", "ok fields changed");
        }
    } else {
        expect_text(entry.error, back->error);
    }

    // A line above the index's limit has passed the round trip, but is not held to the state check
    // below.
    if (line.size() > batch::ReportIndex::kMaxLineBytes) return 0;
    // The added line feed closes a torn tail, so the new line never joins onto the input's last
    // bytes.
    const auto after = index_of(file, input + "\n" + line);
    if (after.torn_tail()) fuzz_support::fail("report", "torn after a full line");
    // The lookup uses the name as read back, since bad bytes in entry.device have been replaced by
    // then.
    const auto state = after.ok_image(back->device);
    // An ok entry must be found with its own digests; a failed one must leave no ok image, even if
    // the input held one for that device.
    if (entry.status == batch::DeviceStatus::ok
            ? !state || state->image_sha256 != entry.sha256 || !state->bound ||
                  state->release != batch::release_digest(entry.release)
            : !!state) {
        fuzz_support::fail("report", "the last line is not the device's state");
    }
    return 0;
}
