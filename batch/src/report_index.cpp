#include "batch/report_index.h"

#include <fileio/errno_text.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <bytes/byte_order.h>
#include <cipher/building_blocks.h>

#include "batch/report_line.h"
#include "device_hash.h"
#include "line_reader.h"

namespace batch {

Sha256 release_digest(const ReleaseBinding &release) {
    uint8_t fields[32 + 2 + 4 + 32 + 32];
    uint8_t *at = fields;
    const auto put = [&at](const uint8_t *bytes, size_t length) {
        std::memcpy(at, bytes, length);
        at += length;
    };
    uint8_t product_id[2];
    bytes::store_u16(product_id, release.product_id);
    uint8_t base_addr[4];
    bytes::store_u32(base_addr, release.base_addr);
    put(release.firmware_sha256.data(), 32);
    put(product_id, 2);
    put(base_addr, 4);
    put(release.record_sha256.data(), 32);
    put(release.device_key_sha256.data(), 32);
    Sha256 digest{};
    sha256_digest(fields, sizeof fields, digest.data());
    return digest;
}

void ReportIndex::take_line(std::string_view line) {
    ++lines_;
    const auto entry = parse_(line);
    if (!entry) {
        ++skipped_;
        return;
    }
    const uint64_t key = device_hash(entry->device);
    if (entry->status == DeviceStatus::ok) {
        OkImage &image = ok_[key];
        image.image_sha256 = entry->sha256;
        image.bound = entry->bound;
        image.release = entry->bound ? release_digest(entry->release) : Sha256{};
        image.signed_tail_length = static_cast<uint8_t>(entry->signed_tail.size());
        std::copy(entry->signed_tail.begin(), entry->signed_tail.end(), image.signed_tail.begin());
        failed_.erase(key);
    } else {
        ok_.erase(key);
        failed_.insert(key);
    }
}

bool ReportIndex::read(int fd, std::string &reason, LineParser parse) {
    parse_ = parse;
    LineEnd end;
    const bool read = read_lines(
        fd, kMaxLineBytes,
        [this](std::string_view line, uint64_t, bool overlong) {
            if (!overlong) return take_line(line);
            ++lines_;
            ++skipped_;
        },
        end, reason);
    if (!read) {
        reason = "cannot read the report: " + reason;
        return false;
    }
    torn_tail_ = end.torn;
    return true;
}

bool ReportIndex::failed(std::string_view device) const {
    return failed_.count(device_hash(device)) != 0;
}

std::optional<OkImage> ReportIndex::ok_image(std::string_view device) const {
    const auto found = ok_.find(device_hash(device));
    if (found == ok_.end()) return std::nullopt;
    return found->second;
}

}  // namespace batch
