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
    const auto entry = parse_report_line(line);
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

bool ReportIndex::read(int fd, std::string &reason) {
    std::vector<char> chunk(64 * 1024);
    std::string line;
    bool overlong = false;  // the current line passed the limit; drop it up to its line feed
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = "cannot read the report: " + fileio::errno_text(errno);
            return false;
        }
        if (n == 0) break;
        const char *at = chunk.data();
        const char *stop = at + n;
        while (at < stop) {
            const char *feed = std::find(at, stop, '\n');
            if (!overlong) {
                const auto piece = static_cast<size_t>(feed - at);
                if (line.size() + piece > kMaxLineBytes) {
                    overlong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(at, piece);
                }
            }
            if (feed == stop) break;
            if (overlong) {
                ++lines_;
                ++skipped_;
                overlong = false;
            } else {
                take_line(line);
                line.clear();
            }
            at = feed + 1;
        }
    }
    torn_tail_ = overlong || !line.empty();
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
