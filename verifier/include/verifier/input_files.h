// Writing the verifier's output. A failure fills error with one sentence naming the file, its
// path escaped; no file content ever enters it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace verifier {

// Writes the bytes to path with the tools' one saver (fileio::save_file): a new or replaced
// file gets mode 0600 and is never left partial, a device, FIFO or symbolic link is written
// through, and no temporary outlives a failure or SIGINT, SIGTERM and SIGHUP. A failure is
// worded as every tool words it (fileio::save_failure_with_cause).
bool write_file_atomically(const std::string &path, const uint8_t *data, size_t length,
                           std::string &error);

}  // namespace verifier
