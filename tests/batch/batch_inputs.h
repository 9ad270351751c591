// Fixtures of the batch format tests: text as a readable descriptor, and a manifest read whole.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <batch/manifest_reader.h>

namespace batch_inputs {

// An anonymous in-memory file holding text, positioned at its start; closed on destruction.
class TextFile {
  public:
    explicit TextFile(const std::string &text) : fd_(memfd_create("batch-test", MFD_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("memfd_create failed");
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("write failed");
            done += static_cast<size_t>(n);
        }
        if (lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error("lseek failed");
    }
    ~TextFile() { ::close(fd_); }
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

struct ReadManifest {
    std::vector<batch::ManifestRow> rows;
    std::string error;  // empty when the manifest was read to its end
};

inline ReadManifest read_manifest(const std::string &text,
                                  size_t chunk = batch::ManifestReader::kDefaultChunkBytes) {
    TextFile file(text);
    batch::ManifestReader reader(file.fd(), chunk);
    ReadManifest result;
    batch::ManifestRow row;
    for (;;) {
        const auto next = reader.next(row);
        if (next == batch::ManifestReader::Next::end) break;
        if (next == batch::ManifestReader::Next::error) {
            result.error = reader.error();
            break;
        }
        result.rows.push_back(row);
    }
    return result;
}

}  // namespace batch_inputs
