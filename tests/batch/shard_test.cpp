/*
 * Checks how a shard given as "index/count" is read and which manifest rows it then takes. Parsing
 * is tested first, with accepted texts compared number by number and refused ones required to give
 * a reason. The last test joins the parts: it reads a manifest, parses every index of a count and
 * asks each shard about each row's index.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <batch/shard.h>

#include "batch_inputs.h"

namespace {

TEST(Shard, ReadsDecimalIndexAndCount) {
    struct Case {
        const char *text;
        uint64_t index;
        uint64_t count;
    };
    // A leading zero does not make a number octal, and the last case is the largest that fits:
    // count 2^64 - 1 with index 2^64 - 2.
    const Case cases[] = {{"0/1", 0, 1},
                          {"3/4", 3, 4},
                          {"007/10", 7, 10},
                          {"18446744073709551614/18446744073709551615", 18446744073709551614u,
                           18446744073709551615u}};
    for (const auto &c : cases) {
        std::string reason;
        const auto shard = batch::parse_shard(c.text, reason);
        ASSERT_TRUE(shard) << c.text << ": " << reason;
        EXPECT_EQ(shard->index, c.index) << c.text;
        EXPECT_EQ(shard->count, c.count) << c.text;
    }
}

TEST(Shard, RefusesAnythingElseWithAReason) {
    // The index must be below the count, so "4/4" and "0/0" are refused. Signs, spaces,
    // hexadecimal and trailing text are refused too, as are 2^64, which would wrap to 0 in 64
    // bits, and a full-width digit one in UTF-8.
    const char *cases[] = {"4/4",
                           "5/4",
                           "-1/4",
                           "1/0",
                           "0/0",
                           "+1/4",
                           "1/+4",
                           " 1/4",
                           "1/4 ",
                           "1 /4",
                           "1/ 4",
                           "1/4x",
                           "1//4",
                           "1/4/5",
                           "/4",
                           "1/",
                           "",
                           "1",
                           "0x1/4",
                           "1.0/4",
                           "18446744073709551616/18446744073709551617",
                           "0/18446744073709551616",
                           "\xef\xbc\x91/4"};
    for (const char *text : cases) {
        std::string reason;
        EXPECT_FALSE(batch::parse_shard(text, reason)) << text;
        EXPECT_FALSE(reason.empty()) << text;
    }
}

// Every device of a manifest lands in exactly one of the N shards, whatever N; blank lines
// and a quoted line end do not shift the row index the shards count.
TEST(Shard, TheShardsOfACountPartitionAManifest) {
    std::string manifest = "firmware_key,device\r\n";
    for (int i = 0; i < 50; ++i) {
        // Rows 0, 9, 18 and so on hold a line feed inside quotes, and a blank line follows rows 0,
        // 11, 22, 33 and 44, so line numbers drift away from row indexes.
        manifest += (i % 9 == 0 ? "\"k\ney\"," : "key,") + ("dev" + std::to_string(i)) + "\r\n";
        if (i % 11 == 0) manifest += "\r\n";
    }
    const auto read = batch_inputs::read_manifest(manifest);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.rows.size(), 50u);
    // With 64 shards for 50 rows at least 14 take nothing, which must be no error.
    for (uint64_t count : {1u, 2u, 3u, 7u, 50u, 64u}) {
        // A multiset keeps duplicates; a plain set would hide a device taken by two shards.
        std::multiset<std::string> taken;
        for (uint64_t index = 0; index < count; ++index) {
            std::string reason;
            const auto shard =
                batch::parse_shard(std::to_string(index) + "/" + std::to_string(count), reason);
            ASSERT_TRUE(shard) << reason;
            for (const auto &row : read.rows) {
                if (shard->selects(row.index)) taken.insert(row.device);
            }
        }
        ASSERT_EQ(taken.size(), 50u) << "N = " << count;
        // The total alone could hide one device missing and another taken twice, so each is
        // counted by name.
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(taken.count("dev" + std::to_string(i)), 1u) << i << " of N = " << count;
        }
    }
}

}  // namespace
