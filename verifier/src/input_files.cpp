#include "verifier/input_files.h"

#include <fileio/file_io.h>

namespace verifier {

bool write_file_atomically(const std::string &path, const uint8_t *data, size_t length,
                           std::string &error) {
    // The shared saver: a hidden temporary beside the target, renamed over it once complete.
    const fileio::SaveResult result = fileio::save_file(path, {{data, length}}, 0600, false);
    if (result.status == fileio::SaveStatus::saved) return true;
    // Worded as every tool words a failed save, its cause named.
    error = fileio::save_failure_with_cause(path, result);
    return false;
}

}  // namespace verifier
