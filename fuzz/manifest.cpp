// The manifest reader against itself and the row checks against plain rules:
// - reading in chunks of 1 to 7 bytes gives the rows and the error of reading in one chunk;
// - the rows read, written back as plain RFC 4180 (every field quoted, CRLF), read back to the
//   same fields with no error;
// - a device name is accepted exactly when it follows the naming rule, and an accepted point
//   written back as hex is the text that was read; no reason holds a line feed.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <batch/manifest_reader.h>
#include <batch/public_key.h>
#include <batch/row_check.h>
#include <cipher/engine.h>
#include <image/device_name.h>

#include "fuzz_support.h"

namespace {

// The point checks of a run on mbedTLS; every engine checks alike (tests/cipher).
const firmwareCipher_engine_ops &kEngine =
    *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_MBEDTLS);

struct Outcome {
    std::vector<batch::ManifestRow> rows;
    std::string error;
};

Outcome read_all(const std::string &path, size_t chunk) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) fuzz_support::fail("manifest", "cannot open the input");
    Outcome outcome;
    {
        batch::ManifestReader reader(fd, chunk);
        batch::ManifestRow row;
        for (;;) {
            const auto next = reader.next(row);
            if (next == batch::ManifestReader::Next::end) break;
            if (next == batch::ManifestReader::Next::error) {
                outcome.error = reader.error();
                if (outcome.error.empty())
                    fuzz_support::fail("manifest", "an error without reason");
                break;
            }
            if (row.index != outcome.rows.size()) fuzz_support::fail("manifest", "row index");
            outcome.rows.push_back(row);
        }
    }
    close(fd);
    return outcome;
}

bool same_fields(const batch::ManifestRow &a, const batch::ManifestRow &b) {
    return a.device == b.device && a.public_key == b.public_key && a.firmware_key == b.firmware_key;
}

std::string quoted(const std::string &field) {
    std::string out = "\"";
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The naming rule, written out again: 1 to 64 of A-Z a-z 0-9 . _ -, no leading dot.
bool name_allowed(const std::string &name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 0x80) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

std::string lower_hex(const uint8_t *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

void check_rows(const std::vector<batch::ManifestRow> &rows) {
    for (const auto &row : rows) {
        if (image_format::device_name_allowed(row.device) != name_allowed(row.device)) {
            fuzz_support::fail("manifest", "device name rule");
        }
        batch::DeviceKey key;
        std::string reason;
        const bool usable = batch::check_row(row, kEngine, key, reason);
        if (usable != reason.empty()) fuzz_support::fail("manifest", "a reason without a refusal");
        if (reason.find('\n') != std::string::npos) fuzz_support::fail("manifest", "line feed");
        if (!usable || key.source != batch::KeySource::public_key) continue;
        uint8_t big_endian[64];
        for (size_t i = 0; i < 32; ++i) {
            big_endian[i] = key.point.x[31 - i];
            big_endian[32 + i] = key.point.y[31 - i];
        }
        std::string text = row.public_key;
        for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (text != "04" + lower_hex(big_endian, 64)) fuzz_support::fail("manifest", "point");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz_support::MemoryFile input;
    static fuzz_support::MemoryFile rewritten;
    input.set_contents(data, size);
    const Outcome whole = read_all(input.path(), batch::ManifestReader::kDefaultChunkBytes);
    const Outcome chunked = read_all(input.path(), 1 + (size > 0 ? data[0] % 7 : 0));
    if (chunked.error != whole.error || chunked.rows.size() != whole.rows.size()) {
        fuzz_support::fail("manifest", "chunk size changed the outcome");
    }
    for (size_t i = 0; i < whole.rows.size(); ++i) {
        if (!same_fields(whole.rows[i], chunked.rows[i]) ||
            whole.rows[i].line != chunked.rows[i].line) {
            fuzz_support::fail("manifest", "chunk size changed a row");
        }
    }
    check_rows(whole.rows);

    std::string text = "device,public_key,firmware_key\r\n";
    for (const auto &row : whole.rows) {
        text += quoted(row.device) + "," + quoted(row.public_key) + "," + quoted(row.firmware_key) +
                "\r\n";
    }
    rewritten.set_contents(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    const Outcome again = read_all(rewritten.path(), batch::ManifestReader::kDefaultChunkBytes);
    if (!again.error.empty()) fuzz_support::fail("manifest", "rewritten rows refused");
    if (again.rows.size() != whole.rows.size()) fuzz_support::fail("manifest", "row count");
    for (size_t i = 0; i < whole.rows.size(); ++i) {
        if (!same_fields(whole.rows[i], again.rows[i])) fuzz_support::fail("manifest", "fields");
    }
    return 0;
}
