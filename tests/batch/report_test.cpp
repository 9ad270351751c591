// The report: one JSON object per line whatever bytes a device name holds, read back for
// --resume with the last line of each device as its state.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <batch/report_index.h>
#include <batch/report_line.h>

#include "batch_inputs.h"

namespace {

// Byte i is seed + 7 * i cut to eight bits: seed 0 gives 00, 07, 0e and so on up to d9, and seed
// 200 wraps to 00 at byte 8 (200 + 56 = 256). Digests of two different seeds differ at every
// position, so one taken for another fails a comparison.
std::array<uint8_t, 32> digest_of(uint8_t seed) {
    std::array<uint8_t, 32> digest{};
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(seed + 7 * i);
    return digest;
}

// The image digest uses seed itself, the record seed + 1, the firmware seed + 2 and the device key
// seed + 3, so a writer or parser that swaps two of them is caught. The numbers move with the seed
// too: seed 1 gives product_id 1001 and base_addr 0x0800C001, which
// ReleaseFieldsMissingOrDamagedBindNothing looks for as text. Changing these formulas means
// changing the literals there and in WritesTheFieldsOfItsStatus.
batch::ReportEntry ok_entry(const std::string &device, uint8_t seed) {
    batch::ReportEntry entry;
    entry.device = device;
    entry.status = batch::DeviceStatus::ok;
    entry.image = "/out/" + device + ".bin";
    entry.bytes = 4096u + seed;
    entry.sha256 = digest_of(seed);
    entry.release.firmware_sha256 = digest_of(static_cast<uint8_t>(seed + 2));
    entry.release.product_id = static_cast<uint16_t>(1000 + seed);
    entry.release.base_addr = 0x0800C000u + seed;
    entry.release.record_sha256 = digest_of(static_cast<uint8_t>(seed + 1));
    entry.release.device_key_sha256 = digest_of(static_cast<uint8_t>(seed + 3));
    return entry;
}

// Image, bytes, digests and release keep their initial values; RoundTrips expects a parsed failed
// line to come back with those same values.
batch::ReportEntry failed_entry(const std::string &device, const std::string &error) {
    batch::ReportEntry entry;
    entry.device = device;
    entry.status = batch::DeviceStatus::failed;
    entry.error = error;
    return entry;
}

// Compares whole lines, so key order, spacing and number format are all fixed: keys are sorted by
// name, base_addr is a string of 0x and eight upper-case digits, bytes and product_id are plain
// numbers. With seed 0 the digests start with 00 (sha256), 01 (record), 02 (firmware) and 03
// (device key).
TEST(ReportLine, WritesTheFieldsOfItsStatus) {
    const std::string ok = batch::report_line(ok_entry("dev-1", 0));
    EXPECT_EQ(
        ok,
        "{\"base_addr\":\"0x0800C000\",\"bytes\":4096,\"device\":\"dev-1\","
        "\"device_key_sha256\":"
        "\"030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dc\","
        "\"firmware_sha256\":\"020910171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4db\","
        "\"image\":\"/out/dev-1.bin\",\"product_id\":1000,"
        "\"record_sha256\":\"01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da\","
        "\"sha256\":\"00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9\","
        "\"status\":\"ok\"}\n");
    // A failed line carries three keys and none of the image's, and the slash in the name is
    // written without a backslash.
    EXPECT_EQ(batch::report_line(failed_entry("a/b", "bad name")),
              "{\"device\":\"a/b\",\"error\":\"bad name\",\"status\":\"failed\"}\n");
}

// The entries cover a 64-character name, digests whose bytes wrap past 255, an error text with
// quotes that need escaping, and a failed entry with both strings empty.
TEST(ReportLine, RoundTrips) {
    for (const auto &entry :
         {ok_entry("dev-1", 3), ok_entry(std::string(64, 'x'), 200),
          failed_entry("..", "row 1 (line 3): \"..\" starts with a dot"), failed_entry("", "")}) {
        const std::string line = batch::report_line(entry);
        ASSERT_EQ(line.back(), '\n');
        // The parser is given the object without its line feed, which is why the line's last
        // character is checked first and then cut off.
        const auto back =
            batch::parse_report_line(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->device, entry.device);
        EXPECT_EQ(back->status, entry.status);
        EXPECT_EQ(back->image, entry.image);
        EXPECT_EQ(back->bytes, entry.bytes);
        EXPECT_EQ(back->sha256, entry.sha256);
        EXPECT_EQ(back->release, entry.release);
        // Only an ok line has to bind a release; for a failed one the flag is left open here.
        EXPECT_TRUE(entry.status != batch::DeviceStatus::ok || back->bound);
        EXPECT_EQ(back->error, entry.error);
    }
}

// A refused device name is reported as written. Whatever its bytes, the line stays one valid
// JSON object: nothing ends it early, adds a line, or stops the writer.
TEST(ReportLine, HostileDeviceBytesStayInsideOneLine) {
    // The literal holds a zero byte, so the string below is built with an explicit length of 3;
    // built from the pointer alone it would end after the "a".
    static const char zero[] = "a\0b";
    const std::string hostile[] = {"a\nb",
                                   "a\r\nb",
                                   "\"},{\"status\":\"ok\"",
                                   "\\",
                                   "a\x1b[31mred",
                                   std::string(zero, 3),
                                   "\xff\xfe",
                                   "caf\xc3",
                                   "\xc3\xa9t\xc3\xa9",
                                   "\xe2\x80\xa8",
                                   "\xed\xa0\x80",
                                   "\x7f",
                                   "{\"device\":\"x\",\"status\":\"ok\"}\n{"};
    for (const auto &device : hostile) {
        // Each name is tried in more than the device field: the failed entry repeats it in error,
        // the ok entry in the image path, so those fields must be escaped as well.
        for (const auto &entry : {failed_entry(device, "bad " + device), ok_entry(device, 1)}) {
            const std::string line = batch::report_line(entry);
            // The first line feed has to be the last character, which proves that none from the
            // name got through unescaped.
            ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
            // With exceptions turned off, a malformed line yields a discarded value, which is no
            // object, so the assertion below reports the line instead of the parse throwing.
            const auto object = nlohmann::json::parse(line.begin(), line.end() - 1, nullptr, false);
            ASSERT_TRUE(object.is_object()) << line;
            // An ok line has ten keys and a failed one three. A name that managed to close its
            // string and add keys of its own would change the count.
            EXPECT_EQ(object.size(), entry.status == batch::DeviceStatus::ok ? 10u : 3u) << line;
            const auto back = batch::parse_report_line(line.substr(0, line.size() - 1));
            ASSERT_TRUE(back) << line;
            EXPECT_EQ(back->status, entry.status);
            // Valid UTF-8 comes back as it was; other bytes as U+FFFD, never dropped silently.
            if (nlohmann::json(device).dump(-1, ' ', false,
                                            nlohmann::json::error_handler_t::ignore) ==
                nlohmann::json(device).dump(-1, ' ', false,
                                            nlohmann::json::error_handler_t::replace)) {
                // Reached when both dumps agree. One leaves invalid bytes out and the other puts
                // U+FFFD in their place, so they agree only if there were none: "\xe2\x80\xa8" is
                // valid and lands here, while "caf\xc3" gives "caf" against "caf" plus U+FFFD and
                // takes the other branch.
                EXPECT_EQ(back->device, device);
            } else {
                // The three bytes searched for are U+FFFD in UTF-8.
                EXPECT_NE(back->device.find("\xef\xbf\xbd"), std::string::npos) << line;
            }
        }
    }
}

TEST(ReportLine, RefusesLinesThatAreNoEntry) {
    const std::string ok = batch::report_line(ok_entry("d", 1));
    const std::string body = ok.substr(0, ok.size() - 1);
    // Each case is refused for a reason of its own: broken or torn JSON, a value that is no
    // object, a missing or mistyped field, an unknown status, a negative or fractional byte count,
    // a digest of 63 digits, a raw byte that is not UTF-8. The ok cases with a bad number or
    // digest also lack the release fields, but that alone does not refuse a line, as
    // ReleaseFieldsMissingOrDamagedBindNothing shows.
    const std::string cases[] = {
        "",
        "garbage",
        body.substr(0, body.size() - 1),  // torn
        "[]",
        "\"device\"",
        "{\"device\":\"d\"}",
        "{\"device\":1,\"status\":\"failed\",\"error\":\"x\"}",
        "{\"device\":\"d\",\"status\":\"done\",\"error\":\"x\"}",
        "{\"device\":\"d\",\"status\":\"failed\"}",
        "{\"device\":\"d\",\"status\":\"ok\"}",
        "{\"device\":\"d\",\"status\":\"ok\",\"image\":\"i\",\"bytes\":-1,\"sha256\":\"" +
            std::string(64, '0') + "\",\"record_sha256\":\"" + std::string(64, '0') + "\"}",
        "{\"device\":\"d\",\"status\":\"ok\",\"image\":\"i\",\"bytes\":1,\"sha256\":\"" +
            std::string(63, '0') + "\",\"record_sha256\":\"" + std::string(64, '0') + "\"}",
        "{\"device\":\"d\",\"status\":\"ok\",\"image\":\"i\",\"bytes\":1.5,\"sha256\":\"" +
            std::string(64, '0') + "\",\"record_sha256\":\"" + std::string(64, '0') + "\"}",
        "{\"device\":\"\xff\",\"status\":\"failed\",\"error\":\"x\"}",
    };
    for (const auto &line : cases) EXPECT_FALSE(batch::parse_report_line(line)) << line;
    // The control: the whole body is accepted, so the torn case fails for its missing last brace
    // and nothing else.
    EXPECT_TRUE(batch::parse_report_line(body));
}

// A signing request reads back as the ok line of its unsigned image; a line whose fields are of
// another type is none, never an exception (the report's readers run it on helper threads).
TEST(RequestLine, ReadsBackAndRefusesFieldsOfAnotherType) {
    const batch::ReportEntry entry = ok_entry("dev-2", 5);
    const std::string line = batch::request_line(entry, digest_of(9));
    const auto back = batch::parse_request_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device, "dev-2");
    EXPECT_EQ(back->image, entry.image);
    // The digest read back is the entry's own (seed 5, first byte 05), not the second argument of
    // request_line (seed 9, first byte 09).
    EXPECT_EQ(back->sha256, entry.sha256);
    EXPECT_TRUE(back->bound);
    EXPECT_TRUE(back->release == entry.release);

    for (const char *field : {"algorithm", "unsigned", "unsigned_sha256", "device"}) {
        SCOPED_TRACE(field);
        // The line feed may stay on here, since JSON allows white space after the value.
        nlohmann::json object = nlohmann::json::parse(line);
        object[field] = 5;
        // Declared outside the macro so that the result of the call is still there to be checked
        // after it.
        std::optional<batch::ReportEntry> parsed;
        EXPECT_NO_THROW(parsed = batch::parse_request_line(object.dump()));
        EXPECT_FALSE(parsed);
    }
}

// A line from before ok lines said what made the image, or one whose release fields are damaged,
// still reads as the device's state, but binds no release: --resume makes that image again.
TEST(ReportLine, ReleaseFieldsMissingOrDamagedBindNothing) {
    const std::string ok = batch::report_line(ok_entry("d", 1));
    // Returns the ok line without its line feed and with one piece of text exchanged. The search
    // must succeed, or the case would not hold the damage it is meant to have. The check is an
    // EXPECT because a fatal assertion cannot be used in a function that returns a value.
    const auto replaced = [&ok](const std::string &from, const std::string &to) {
        std::string line = ok.substr(0, ok.size() - 1);
        const size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return line.replace(at, from.size(), to);
    };
    // After the line without release fields, each case spoils one field: 65536 is one more than 16
    // bits hold, 0x1FFFFFFFF needs 33 bits, 134266881 is the right address (0x0800C001) but a
    // number instead of a string, "3 for "03 leaves 63 digits, and a renamed key counts as
    // missing.
    const std::string cases[] = {
        "{\"bytes\":4096,\"device\":\"d\",\"image\":\"i\",\"record_sha256\":\"" +
            std::string(64, '0') + "\",\"sha256\":\"" + std::string(64, '0') +
            "\",\"status\":\"ok\"}",
        replaced("\"product_id\":1001", "\"product_id\":65536"),
        replaced("\"product_id\":1001", "\"product_id\":\"1001\""),
        replaced("\"base_addr\":\"0x0800C001\"", "\"base_addr\":\"0x1FFFFFFFF\""),
        replaced("\"base_addr\":\"0x0800C001\"", "\"base_addr\":134266881"),
        replaced("\"firmware_sha256\":\"03", "\"firmware_sha256\":\"3"),
        replaced("\"device_key_sha256\":", "\"device_key\":"),
    };
    for (const std::string &line : cases) {
        const auto entry = batch::parse_report_line(line);
        ASSERT_TRUE(entry) << line;
        EXPECT_EQ(entry->status, batch::DeviceStatus::ok);
        EXPECT_FALSE(entry->bound) << line;
    }
}

// Every field of the binding counts: a change in any one gives another digest.
TEST(ReportIndex, EveryReleaseFieldChangesTheDigest) {
    const batch::ReleaseBinding base = ok_entry("d", 1).release;
    const batch::Sha256 digest = batch::release_digest(base);
    // Five copies of the base, each with a single bit flipped in one field. The bits sit at
    // different places (last, first and middle byte of a digest, a high bit of the address), so a
    // digest over only part of a field can be caught.
    std::vector<batch::ReleaseBinding> changed(5, base);
    changed[0].firmware_sha256[31] ^= 1;
    changed[1].product_id ^= 1;
    changed[2].base_addr ^= 0x10000000;
    changed[3].record_sha256[0] ^= 0x80;
    changed[4].device_key_sha256[16] ^= 1;
    for (const auto &release : changed) EXPECT_NE(batch::release_digest(release), digest);
    // The same input must give the same digest again; otherwise the inequalities above would prove
    // nothing.
    EXPECT_EQ(batch::release_digest(base), digest);
}

// Turns "no ok image" into an empty optional, which compares unequal to any digest, so a missing
// device fails the expectation instead of being dereferenced.
std::optional<batch::Sha256> image_sha256(const batch::ReportIndex &index, const char *device) {
    const auto image = index.ok_image(device);
    if (!image) return std::nullopt;
    return image->image_sha256;
}

// Passes the outcome of the read back through the reference so that the caller can assert on it;
// error has to stay 0 either way. The index is used after the file object is gone.
batch::ReportIndex index_of(const std::string &report, bool &read) {
    batch_inputs::TextFile file(report);
    batch::ReportIndex index;
    int error = 0;
    read = index.read(file.fd(), error);
    EXPECT_EQ(error, 0);
    return index;
}

// Of three devices with two lines each, a goes from ok to ok, b from failed to ok and c from ok to
// failed. That leaves two ok devices, a with the later digest (seed 9, not 1), and c looks the
// same as d, which has no line at all.
TEST(ReportIndex, TheLastLineOfADeviceIsItsState) {
    const std::string report =
        batch::report_line(ok_entry("a", 1)) + batch::report_line(failed_entry("b", "x")) +
        batch::report_line(ok_entry("c", 3)) + batch::report_line(ok_entry("a", 9)) +
        batch::report_line(ok_entry("b", 2)) + batch::report_line(failed_entry("c", "y"));
    bool read = false;
    const auto index = index_of(report, read);
    ASSERT_TRUE(read);
    EXPECT_EQ(index.lines(), 6u);
    EXPECT_EQ(index.skipped_lines(), 0u);
    EXPECT_FALSE(index.torn_tail());
    EXPECT_EQ(index.ok_devices(), 2u);
    EXPECT_EQ(image_sha256(index, "a"), digest_of(9));
    EXPECT_EQ(image_sha256(index, "b"), digest_of(2));
    EXPECT_FALSE(image_sha256(index, "c"));
    EXPECT_FALSE(image_sha256(index, "d"));
}

// A killed writer leaves a torn last line; hand edits and disk faults leave garbage. Both are
// skipped, the lines around them still count.
TEST(ReportIndex, SkipsGarbageAndATornLastLine) {
    const std::string later = batch::report_line(ok_entry("a", 5));
    const std::string report = batch::report_line(ok_entry("a", 1)) + "not json\n" + "\n" +
                               std::string(batch::ReportIndex::kMaxLineBytes + 10, '{') + "\n" +
                               std::string("\0\xff\n", 3) + batch::report_line(ok_entry("b", 2)) +
                               later.substr(0, later.size() / 2);
    bool read = false;
    const auto index = index_of(report, read);
    ASSERT_TRUE(read);
    // Six lines end in a line feed: two good ones and four skipped (the text, the blank line, the
    // one over the limit, the two stray bytes). The torn tail is in neither count, and a keeps the
    // digest of its first line.
    EXPECT_EQ(index.lines(), 6u);
    EXPECT_EQ(index.skipped_lines(), 4u);
    EXPECT_TRUE(index.torn_tail());
    EXPECT_EQ(image_sha256(index, "a"), digest_of(1));
    EXPECT_EQ(image_sha256(index, "b"), digest_of(2));

    // A line right at the limit is still read.
    batch::ReportEntry big = failed_entry("c", "");
    // The size taken with an empty error includes the line feed, hence the + 1. That line is 44
    // bytes, so the error gets kMaxLineBytes - 43 letters, and the 43 other bytes bring the object
    // to exactly kMaxLineBytes before its line feed.
    big.error.assign(batch::ReportIndex::kMaxLineBytes - batch::report_line(big).size() + 1, 'e');
    const auto with_big =
        index_of(batch::report_line(ok_entry("c", 4)) + batch::report_line(big), read);
    EXPECT_EQ(with_big.skipped_lines(), 0u);
    // Shows that the big line was really read: had it been passed over, c would still be ok from
    // the line before it.
    EXPECT_FALSE(image_sha256(with_big, "c"));
}

TEST(ReportIndex, AnEmptyReportAndAReadError) {
    bool read = false;
    const auto empty = index_of("", read);
    ASSERT_TRUE(read);
    EXPECT_EQ(empty.lines(), 0u);
    EXPECT_FALSE(empty.torn_tail());

    // Goes around index_of, which expects error to be 0. Descriptor -1 is never open, so the read
    // fails with EBADF.
    batch::ReportIndex index;
    int error = 0;
    EXPECT_FALSE(index.read(-1, error));
    EXPECT_EQ(error, EBADF);
}

}  // namespace
