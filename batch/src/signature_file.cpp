#include "signature_file.h"

#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

#include "batch/report_line.h"
#include "device_hash.h"
#include "line_reader.h"

namespace batch {

namespace {

// A signature line is a few hundred bytes; a longer one is no signature line and is skipped.
constexpr size_t kMaxLineBytes = 64 * 1024;

// The line's "device", or empty when it has none.
std::string device_of(std::string_view line) {
    const nlohmann::json object = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!object.is_object()) return {};
    const auto device = object.find("device");
    return device != object.end() && device->is_string() ? device->get<std::string>() : "";
}

}  // namespace

bool SignatureFile::open(const std::string &path, std::string &reason) {
    struct stat st;
    const fileio::ReadResult opened = fileio::open_regular_file(path, fd_, st);
    if (opened.status != fileio::ReadStatus::read) {
        reason = fileio::read_failure("the signatures", path, opened);
        return false;
    }
    const auto index = [this](std::string_view line, uint64_t offset, bool overlong) {
        const std::string device = overlong ? std::string() : device_of(line);
        if (!device.empty())
            last_line_[device_hash(device)] = {offset, static_cast<uint32_t>(line.size())};
    };
    LineEnd end;
    int error = 0;
    if (!read_lines(fd_.get(), kMaxLineBytes, index, end, error)) {
        reason = fileio::read_failure("the signatures", path, error);
        return false;
    }
    // A last line without its line feed is a whole signature too: signers need not end the file.
    if (end.torn && !end.torn_line.empty()) index(end.torn_line, end.torn_offset, false);
    return true;
}

bool SignatureFile::find(const std::string &device, std::array<uint8_t, 256> &signature,
                         std::string &why) const {
    const auto place = last_line_.find(device_hash(device));
    if (place == last_line_.end()) {
        why = "the signatures have no line for it";
        return false;
    }
    std::string line(place->second.length, '\0');
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = pread(fd_.get(), &line[done], line.size() - done,
                                static_cast<off_t>(place->second.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "its signature line cannot be read again: " +
                  (n < 0 ? text::errno_text(errno) : std::string("the file shrank"));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    std::string problem;
    const std::optional<SignatureLine> parsed = parse_signature_line(line, problem);
    // Another name with the same 64-bit digest: no line for this one.
    if (parsed && parsed->device != device) {
        why = "the signatures have no line for it";
        return false;
    }
    if (!parsed) {
        why = "its signature line " + problem;
        return false;
    }
    signature = parsed->signature;
    return true;
}

}  // namespace batch
