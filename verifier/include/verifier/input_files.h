// Reading the verifier's input files and writing its output. Every failure fills error with
// one sentence naming the file, its path escaped (text::escaped); no file content ever
// enters it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "verifier/image_check.h"

namespace verifier {

// Reads a regular file in one go, at most limit bytes of it; file_size receives its full size.
// Anything else (a directory, a FIFO, a socket, a device) is refused without waiting.
bool read_file(const std::string &path, size_t limit, std::vector<uint8_t> &contents,
               size_t &file_size, std::string &error);

// Writes the bytes to path with the tools' one saver (fileio::save_file): a new or replaced
// file gets mode 0600 and is never left partial, a device, FIFO or symbolic link is written
// through, and no temporary outlives a failure or SIGINT, SIGTERM and SIGHUP. A failure is
// worded as every tool words it (fileio::save_failure_with_cause).
bool write_file_atomically(const std::string &path, const uint8_t *data, size_t length,
                           std::string &error);

}  // namespace verifier
