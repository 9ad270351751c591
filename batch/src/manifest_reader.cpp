/*
 * Turns a CSV manifest into rows, one for each call of next(). Its loop lets refill() read a chunk
 * and parse_segment() feed libcsv up to one line end, while the callbacks gather fields into row
 * until a record ends; finish() flushes the last record. The first record is the header, which
 * decides what column fills what field, and no row goes out before check_header() has passed. A
 * failure is final: later calls return the error again.
 */
#include "batch/manifest_reader.h"

#include <fileio/file_io.h>
#include <text/escape.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include <csv.h>

namespace batch {

namespace {

constexpr size_t kFieldGrowth = 1024;
constexpr unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};

// libcsv grows its field buffer with realloc; refusing past the limit makes csv_parse stop with
// CSV_ENOMEM. Stateless, so parsers in other threads are unaffected.
void *capped_realloc(void *block, size_t bytes) {
    // The buffer grows in steps of kFieldGrowth, so the cap lies one step above the limit, which
    // leaves room for a full field and its terminating null.
    if (bytes > ManifestReader::kMaxFieldBytes + kFieldGrowth) return nullptr;
    return std::realloc(block, bytes);
}

// RFC 4180: spaces belong to the field. libcsv would trim them from unquoted fields.
int no_space(unsigned char) { return 0; }

// Columns count from 0, so a role left at this value matches no field.
constexpr long kNoColumn = -1;

}  // namespace

struct ManifestReader::State {
    int fd;
    std::vector<char> chunk;
    // chunk[begin, end) is read but not yet parsed. refill() resets both, so it may run only once
    // this range is empty.
    size_t begin = 0;
    size_t end = 0;
    bool started = false;  // the byte-order mark has been looked for
    bool at_eof = false;
    bool finished = false;  // csv_fini has run

    csv_parser parser{};
    bool parser_ready = false;

    bool header_done = false;
    // Apart from header_done because the check runs in next(), after libcsv's callback has
    // returned.
    bool header_checked = false;
    std::string header_problem;
    std::string header_names;  // as found, quoted, for a header that names no known column
    long device_column = kNoColumn;
    long public_key_column = kNoColumn;
    long firmware_key_column = kNoColumn;

    size_t column = 0;  // of the field being read in the current record
    uint64_t line = 1;  // of the bytes being parsed
    uint64_t record_line = 1;
    uint64_t next_index = 0;
    ManifestRow row;
    bool row_ready = false;

    std::string error;
    bool failed = false;

    // At least three bytes, or refill() could not gather a whole byte-order mark: its read would
    // get no room, return 0 and pass for the end of the file.
    State(int descriptor, size_t chunk_bytes)
        : fd(descriptor), chunk(std::max<size_t>(chunk_bytes, sizeof kByteOrderMark)) {}

    void fail(std::string why) {
        error = std::move(why);
        failed = true;
    }

    static std::string header_name(std::string_view field) {
        const auto blank = [](char c) { return c == ' ' || c == '\t'; };
        while (!field.empty() && blank(field.front())) field.remove_prefix(1);
        while (!field.empty() && blank(field.back())) field.remove_suffix(1);
        std::string name(field);
        // The cast matters: std::tolower is undefined for a negative char, which a byte of a
        // non-ASCII name can be.
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }

    std::string at_line() const { return "manifest line " + std::to_string(line) + ": "; }

    // The first column of a name keeps the role. A repeat is only noted here, since this runs
    // inside libcsv's callback, and check_header() turns it into the failure.
    void name_column(std::string_view name, long &role) {
        if (role != kNoColumn) {
            if (header_problem.empty()) {
                header_problem =
                    "the manifest's header row names the " + std::string(name) + " column twice";
            }
            return;
        }
        role = static_cast<long>(column);
    }

    void on_field(const char *text, size_t length) {
        const std::string_view field(text == nullptr ? "" : text, text == nullptr ? 0 : length);
        if (column == 0) {
            // A quoted first field may hold line ends; the record began that many lines back.
            record_line =
                line - static_cast<uint64_t>(std::count(field.begin(), field.end(), '\n'));
        }
        if (!header_done) {
            // A spreadsheet's export writes "Device" or " Public_Key ": names match without
            // regard to case and surrounding blanks.
            const std::string name = header_name(field);
            if (name == "device") name_column(name, device_column);
            if (name == "public_key") name_column(name, public_key_column);
            if (name == "firmware_key") name_column(name, firmware_key_column);
            if (!header_names.empty()) header_names += ", ";
            header_names += text::quoted(field, 40);
        } else {
            // A column with another name, or one beyond the header's width, matches no role and
            // its field is dropped.
            const auto at = static_cast<long>(column);
            if (at == device_column) row.device.assign(field);
            if (at == public_key_column) row.public_key.assign(field);
            if (at == firmware_key_column) row.firmware_key.assign(field);
        }
        ++column;
    }

    void on_record_end() {
        column = 0;
        if (!header_done) {
            header_done = true;
            return;
        }
        // The header returned above without taking an index, so the first device row has index 0.
        row.index = next_index++;
        row.line = record_line;
        row_ready = true;
    }

    // libcsv calls plain functions, so the State travels through its void pointer.
    static void field_callback(void *text, size_t length, void *self) {
        static_cast<State *>(self)->on_field(static_cast<const char *>(text), length);
    }
    static void record_callback(int, void *self) { static_cast<State *>(self)->on_record_end(); }

    bool check_header() {
        header_checked = true;
        if (!header_problem.empty()) {
            fail(header_problem);
        } else if (device_column == kNoColumn) {
            fail("the manifest's header row names no device column (found " + header_names + ")");
        } else if (public_key_column == kNoColumn && firmware_key_column == kNoColumn) {
            fail(
                "the manifest's header row names neither a public_key nor a firmware_key "
                "column (found " +
                header_names + ")");
        }
        return !failed;
    }

    // Reads more bytes; at the start, enough to see a whole byte-order mark.
    bool refill() {
        begin = 0;
        end = 0;
        // A read may return a single byte, so the first refill goes on until three are there or
        // the file ends; after that, one byte will do.
        const size_t wanted = started ? 1 : sizeof kByteOrderMark;
        while (end < wanted) {
            const ssize_t n = ::read(fd, chunk.data() + end, chunk.size() - end);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                fail(fileio::read_failure("the manifest", errno));
                return false;
            }
            if (n == 0) {
                // Bytes read before the end may still be in the chunk; next() parses them before
                // it calls finish().
                at_eof = true;
                break;
            }
            end += static_cast<size_t>(n);
        }
        if (!started) {
            started = true;
            if (end >= sizeof kByteOrderMark &&
                std::memcmp(chunk.data(), kByteOrderMark, sizeof kByteOrderMark) == 0) {
                // Left in, the mark would become part of the first column's name, and "device"
                // would not be recognised.
                begin = sizeof kByteOrderMark;
            }
        }
        return true;
    }

    // line goes up only after a segment has parsed, so the message names the line that failed.
    void parse_failed() {
        if (csv_error(&parser) == CSV_ENOMEM || csv_error(&parser) == CSV_ETOOBIG) {
            fail(at_line() + "a field is longer than " + std::to_string(kMaxFieldBytes) + " bytes");
        } else {
            fail(at_line() +
                 "malformed CSV: a quote inside an unquoted field, or something "
                 "other than a comma or a line end after a closing quote");
        }
    }

    // Parses up to and including the next line-end byte, so that at most one record ends per
    // call and the line number is exact for every callback.
    void parse_segment() {
        const char *from = chunk.data() + begin;
        const char *stop = chunk.data() + end;
        const char *terminator =
            std::find_if(from, stop, [](char c) { return c == '\n' || c == '\r'; });
        const char *segment_end = terminator == stop ? stop : terminator + 1;
        const auto length = static_cast<size_t>(segment_end - from);
        // libcsv returns a smaller count than it was given when it stops at an error.
        if (csv_parse(&parser, from, length, field_callback, record_callback, this) != length) {
            parse_failed();
            return;
        }
        begin += length;
        // A line ending in "\r\n" comes as two segments: the one with "\r" ends the record, and
        // the lone "\n" ends none but moves the count on, so the pair counts once.
        if (terminator != stop && *terminator == '\n') ++line;
    }

    void finish() {
        finished = true;
        // A last line without a line end gets its record here, through the same callbacks, so
        // row_ready may be set afterwards.
        if (csv_fini(&parser, field_callback, record_callback, this) != 0) {
            fail(at_line() + "a quoted field is not closed before the end");
        }
    }

    Next next(ManifestRow &out) {
        while (!failed) {
            // Comes before the tests below, so that a manifest with nothing but a bad header gives
            // an error and not Next::end.
            if (header_done && !header_checked && !check_header()) break;
            // Tested before finished, or the row that finish() had just flushed would be lost.
            if (row_ready) {
                out = std::move(row);
                // A fresh row, so that a record with fewer fields leaves the missing ones empty
                // and does not inherit the previous device's.
                row = ManifestRow();
                row_ready = false;
                return Next::row;
            }
            if (finished) {
                if (header_done) return Next::end;
                fail("the manifest is empty: no header row");
                break;
            }
            if (begin < end) {
                parse_segment();
            } else if (at_eof) {
                finish();
            } else {
                refill();
            }
        }
        return Next::error;
    }
};

ManifestReader::ManifestReader(int fd, size_t chunk_bytes)
    : state_(std::make_unique<State>(fd, chunk_bytes)) {
    // Strict mode turns stray quotes into errors, and CSV_STRICT_FINI does the same for a quote
    // still open at the end.
    if (csv_init(&state_->parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0) {
        throw std::bad_alloc();
    }
    state_->parser_ready = true;
    // The setters follow csv_init because it puts the defaults in place.
    csv_set_space_func(&state_->parser, no_space);
    csv_set_realloc_func(&state_->parser, capped_realloc);
    csv_set_blk_size(&state_->parser, kFieldGrowth);
}

// Frees the parser's buffer but does not close the descriptor, which stays the caller's.
ManifestReader::~ManifestReader() {
    if (state_->parser_ready) csv_free(&state_->parser);
}

ManifestReader::Next ManifestReader::next(ManifestRow &row) { return state_->next(row); }

const std::string &ManifestReader::error() const { return state_->error; }

// The header is parsed inside next(), so before the first call this and has_firmware_key_column()
// return false.
bool ManifestReader::has_public_key_column() const {
    return state_->public_key_column != kNoColumn;
}

bool ManifestReader::has_firmware_key_column() const {
    return state_->firmware_key_column != kNoColumn;
}

}  // namespace batch
