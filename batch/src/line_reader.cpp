/*
 * Cuts a descriptor's bytes into lines, gathering the pieces of a line across 64 KiB reads until
 * its line feed hands it to take. The view that take gets is good only during that call, as the
 * buffer is cleared and reused right after.
 */
#include "line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace batch {

bool read_lines(
    int fd, size_t max_line_bytes,
    const std::function<void(std::string_view line, uint64_t offset, bool overlong)> &take,
    LineEnd &end, int &error) {
    std::vector<char> chunk(64 * 1024);
    std::string line;
    bool overlong = false;  // the current line passed the limit; dropped up to its line feed
    uint64_t at = 0;        // bytes read
    uint64_t start = 0;     // where the current line starts
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0) break;
        const char *from = chunk.data();
        const char *stop = from + n;
        while (from < stop) {
            const char *feed = std::find(from, stop, '\n');
            const auto piece = static_cast<size_t>(feed - from);
            if (!overlong) {
                // The line feed does not count: with a limit of 10, a line of 10 bytes passes and
                // one of 11 is overlong.
                if (line.size() + piece > max_line_bytes) {
                    overlong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(from, piece);
                }
            }
            // Dropped bytes count too, so the offsets after an overlong line stay right.
            at += piece;
            if (feed == stop) break;
            take(overlong ? std::string_view() : std::string_view(line), start, overlong);
            line.clear();
            overlong = false;
            at += 1;  // the line feed
            start = at;
            from = feed + 1;
        }
    }
    // A file that ends with a line feed leaves line empty here, so nothing is torn.
    end.torn = overlong || !line.empty();
    end.torn_line = overlong ? std::string() : line;
    end.torn_offset = start;
    return true;
}

}  // namespace batch
