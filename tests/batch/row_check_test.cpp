// Faults that fail one row only, each with a reason naming the row, its line and the column.
#include <string>

#include <gtest/gtest.h>

#include <batch/row_check.h>
#include <cipher/engine.h>

#include "batch_inputs.h"

namespace {

// The point checks of a run on mbedTLS; every engine checks alike (tests/cipher).
const firmwareCipher_engine_ops &kEngine =
    *firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_MBEDTLS);

// The P-256 base point uncompressed: 04, then 64 digits of x and 64 of y, 130 characters in all.
// The refused keys below are cut or altered from it.
const std::string kGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

TEST(RowCheck, AcceptsOneKeyPerRow) {
    const auto read = batch_inputs::read_manifest(
        "device,public_key,firmware_key\n"
        "by-point," +
        kGenerator +
        ",\n"
        "by-file,,/keys/dev.bin\n");
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.rows.size(), 2u);
    // One key and one reason serve both rows, so the second check must replace the source that the
    // first one left.
    batch::DeviceKey key;
    std::string reason;
    ASSERT_TRUE(batch::check_row(read.rows[0], kEngine, key, reason)) << reason;
    EXPECT_EQ(key.source, batch::KeySource::public_key);
    // Coordinates are stored with the lowest byte first: x ends in 96 as written, so that is x[0],
    // and y begins with 4f, so that is y[31].
    EXPECT_EQ(key.point.x[0], 0x96);
    EXPECT_EQ(key.point.y[31], 0x4f);
    ASSERT_TRUE(batch::check_row(read.rows[1], kEngine, key, reason)) << reason;
    EXPECT_EQ(key.source, batch::KeySource::firmware_key);
}

TEST(RowCheck, RefusesTheRowWithAReason) {
    static const char zero_path[] = "ok,,\"/keys/a\0b\"";
    struct Case {
        std::string row;  // device,public_key,firmware_key
        std::string reason;
    };
    const Case cases[] = {
        {"a/b,,/keys/k", "row 0 (line 2), column device: \"a/b\" has '/' at position 2"},
        {"..,,/keys/k", "row 1 (line 3), column device: \"..\" starts with a dot"},
        {",,/keys/k", "row 2 (line 4), column device: \"\" is empty"},
        {"\"evil\n\x1b[2J\",,/keys/k",
         "row 3 (line 5), column device: \"evil\\x0a\\x1b[2J\" has \\x0a at position 5"},
        {"both," + kGenerator + ",/keys/k",
         "row 4 (line 7): both of public_key and firmware_key filled"},
        {"neither,,", "row 5 (line 8): neither of public_key and firmware_key filled"},
        {"short," + kGenerator.substr(2) + ",",
         "row 6 (line 9), column public_key: is 128 characters long"},
        {"offcurve," + kGenerator.substr(0, 129) + "6,",
         "row 7 (line 10), column public_key: is not a point on P-256"},
        {"nothex,04" + std::string(128, 'x') + ",",
         "row 8 (line 11), column public_key: has a character other than a hexadecimal digit "
         "at position 3"},
        {std::string(zero_path, sizeof zero_path - 1),
         "row 9 (line 12), column firmware_key: the path has a zero byte"},
        // A long value is cut in the reason: a log line stays short.
        {std::string(200, 'n') + ",,/keys/k", "row 10 (line 13), column device: \"" +
                                                  std::string(80, 'n') +
                                                  "\"... is 200 characters long, more than 64"},
    };
    std::string manifest = "device,public_key,firmware_key\n";
    for (const auto &c : cases) manifest += c.row + "\n";
    const auto read = batch_inputs::read_manifest(manifest);
    ASSERT_EQ(read.error, "");
    // All rows must get through the reader, as their faults are for check_row to find; the loop
    // below also pairs rows and cases by index.
    ASSERT_EQ(read.rows.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        batch::DeviceKey key;
        std::string reason;
        EXPECT_FALSE(batch::check_row(read.rows[i], kEngine, key, reason));
        // Searching backwards from position 0 can only match at the start, so the expected text is
        // a prefix and the reason may go on after it.
        EXPECT_EQ(reason.rfind(cases[i].reason, 0), 0u) << reason;
        // The name in row 3 holds a line feed, which must show up as \x0a so that a reason stays
        // on one line.
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
}

}  // namespace
