// Device names become file names in the output folder: nothing may climb out of it, hide, or
// carry bytes a file system or a shell would treat specially.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <image/device_name.h>

namespace {

TEST(DeviceName, AcceptsTheSafeAlphabetUpTo64Characters) {
    const std::vector<std::string> names = {"a",    "Z",  "0",  "dev-001", "node_7.rev2",
                                            "a..b", "x.", "-x", "_",       std::string(64, 'q')};
    for (const auto &name : names) {
        std::string why;
        EXPECT_TRUE(image_format::device_name_allowed(name, why)) << name;
        EXPECT_EQ(why, "") << name;
    }
}

TEST(DeviceName, RefusesWithAReason) {
    struct Case {
        std::string name;
        std::string reason_part;
    };
    const Case cases[] = {
        {"", "empty"},
        {std::string(65, 'q'), "65 characters"},
        {".", "starts with a dot"},
        {"..", "starts with a dot"},
        {".hidden", "starts with a dot"},
        {"a/b", "'/' at position 2"},
        {"../x", "starts with a dot"},
        {"x/..", "'/' at position 2"},
        {"dev 1", "' ' at position 4"},
        {"dev\n1", "\\x0a at position 4"},
        {std::string("a\0b", 3), "\\x00 at position 2"},
        {"caf\xc3\xa9", "\\xc3 at position 4"},
        {"a\\b", "'\\' at position 2"},
        {"a:b", "':' at position 2"},
    };
    for (const auto &c : cases) {
        std::string reason;
        EXPECT_FALSE(image_format::device_name_allowed(c.name, reason));
        EXPECT_FALSE(image_format::device_name_allowed(c.name));
        EXPECT_NE(reason.find(c.reason_part), std::string::npos)
            << "name of " << c.name.size() << " bytes: " << reason;
    }
}

}  // namespace
