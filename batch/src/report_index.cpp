/*
 * Reads a report into the last known outcome of each device. read gathers lines into blocks, and
 * take parses a block on several threads but applies the results on the calling thread in file
 * order, so that a later line overrides an earlier one. Devices are keyed by device_hash of their
 * name, for storing and for lookup alike. A key is in ok_ or in failed_, not in both.
 */
#include "batch/report_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <bytes/byte_order.h>
#include <cipher/building_blocks.h>

#include "batch/report_line.h"
#include "device_hash.h"
#include "line_reader.h"

namespace batch {

Sha256 release_digest(const ReleaseBinding &release) {
    // The fields have fixed widths, 102 bytes in all, so they need no separators. The put calls
    // below must fill the array exactly, and their order is part of the digest: changing it
    // changes the digest of every release.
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

namespace {

// What one line says of its device, parsed on any thread; applied in the file's order.
struct ParsedLine {
    bool entry = false;  // the line is a report entry
    bool ok = false;
    uint64_t key = 0;
    OkImage image;
};

ParsedLine parse_line(ReportIndex::LineParser parse, std::string_view line) {
    ParsedLine parsed;
    const auto entry = parse(line);
    // Returns with entry still false, which take counts as a skipped line.
    if (!entry) return parsed;
    parsed.entry = true;
    parsed.key = device_hash(entry->device);
    parsed.ok = entry->status == DeviceStatus::ok;
    if (parsed.ok) {
        OkImage &image = parsed.image;
        image.image_sha256 = entry->sha256;
        image.bound = entry->bound;
        // An unbound line gets a zero digest, so look at bound before comparing release.
        image.release = entry->bound ? release_digest(entry->release) : Sha256{};
        image.signed_tail_length = static_cast<uint8_t>(entry->signed_tail.size());
        // The copy has no limit of its own and relies on the parser for it; parse_report_line
        // takes three bytes at most.
        std::copy(entry->signed_tail.begin(), entry->signed_tail.end(), image.signed_tail.begin());
    }
    return parsed;
}

// Lines parsed a block at a time, the block shared out between the threads.
constexpr size_t kLinesABlock = 8192;

}  // namespace

void ReportIndex::take(const std::vector<std::string> &lines, size_t threads) {
    std::vector<ParsedLine> parsed(lines.size());
    // About one slice for every 256 lines, up to the number of threads: 300 lines give at most 2.
    // Zero threads still give one slice.
    const size_t slices = std::max<size_t>(1, std::min(threads, lines.size() / 256 + 1));
    const auto parse_slice = [&](size_t slice) {
        for (size_t i = slice; i < lines.size(); i += slices)
            parsed[i] = parse_line(parse_, lines[i]);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(slices - 1);
    size_t slice = 1;
    for (; slice < slices; ++slice) {
        // A thread the system cannot start leaves its slices to this one: slower, not wrong,
        // and no running thread's std::thread is destroyed by an exception.
        try {
            helpers.emplace_back(parse_slice, slice);
        } catch (const std::system_error &) {
            break;
        }
    }
    // slice still stands at the first one without a thread, so this runs just those. Slice 0 is
    // always left to the calling thread.
    for (; slice < slices; ++slice) parse_slice(slice);
    parse_slice(0);
    for (std::thread &helper : helpers) helper.join();
    // Runs after the joins, when parsed is complete and no other thread is using it.
    for (const ParsedLine &line : parsed) {
        ++lines_;
        if (!line.entry) {
            ++skipped_;
        } else if (line.ok) {
            ok_[line.key] = line.image;
            failed_.erase(line.key);
        } else {
            ok_.erase(line.key);
            failed_.insert(line.key);
        }
    }
}

bool ReportIndex::read(int fd, int &error, LineParser parse, size_t threads) {
    parse_ = parse;
    LineEnd end;
    std::vector<std::string> block;
    const bool read = read_lines(
        fd, kMaxLineBytes,
        [&](std::string_view line, uint64_t, bool overlong) {
            // An overlong line is held as an empty one: no entry, counted as skipped.
            block.emplace_back(overlong ? std::string_view() : line);
            if (block.size() < kLinesABlock) return;
            take(block, threads);
            block.clear();
        },
        end, error);
    // Blocks taken before the failure stay in the index, so after false its contents are only part
    // of the report.
    if (!read) return false;
    // The last block is seldom full and may be empty, which take allows.
    take(block, threads);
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
