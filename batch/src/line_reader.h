// The lines of a JSON Lines file (the report, two-step signing's files) read in chunks: each
// whole line handed over with where it starts, a line over the limit handed over empty (counted,
// never held), and whether the file ends inside a line (a writer killed mid-line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace batch {

struct LineEnd {
    bool torn = false;         // the last line has no line feed
    std::string torn_line;     // that line, when it is not over the limit
    uint64_t torn_offset = 0;  // where it starts
};

// take(line, offset, overlong) for every line that ends with a line feed, from fd's position to
// its end. False with error (the errno) when reading fails, for the caller to word with the
// file's name (fileio::read_failure).
bool read_lines(
    int fd, size_t max_line_bytes,
    const std::function<void(std::string_view line, uint64_t offset, bool overlong)> &take,
    LineEnd &end, int &error);

}  // namespace batch
