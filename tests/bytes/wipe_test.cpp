// Wiping: the bytes named are zeroed, nothing around them is touched, and the scoped holders
// zero theirs on the way out.
#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bytes/wipe.h>

namespace {

TEST(Wipe, ZeroesExactlyTheBytesNamed) {
    std::vector<uint8_t> buffer(16, 0xA5);
    bytes::wipe(buffer.data() + 4, 8);
    for (size_t i = 0; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], i >= 4 && i < 12 ? 0x00 : 0xA5) << i;
    }
    bytes::wipe(nullptr, 0);  // nothing to do, and allowed
}

TEST(Wipe, ZeroesTheElementsOfAContainer) {
    std::vector<uint8_t> vector(33, 0x5A);
    std::array<uint8_t, 32> array;
    array.fill(0x5A);
    std::string text = "secret";
    bytes::wipe(vector);
    bytes::wipe(array);
    bytes::wipe(text);
    EXPECT_EQ(vector, std::vector<uint8_t>(33, 0));
    EXPECT_EQ(array, (std::array<uint8_t, 32>{}));
    EXPECT_EQ(text, std::string(6, '\0'));
    std::vector<uint8_t> empty;
    bytes::wipe(empty);
    EXPECT_TRUE(empty.empty());
}

// The holder is built in storage that outlives it, so that what its destructor leaves behind
// can be read. (WipedVector's storage is freed by its destructor and cannot be read after it.)
TEST(Wipe, WipedArrayZeroesItsBytesOnTheWayOut) {
    alignas(bytes::WipedArray<24>) unsigned char storage[sizeof(bytes::WipedArray<24>)];
    auto *array = new (storage) bytes::WipedArray<24>;
    for (uint8_t b : array->bytes) EXPECT_EQ(b, 0);  // starts zeroed
    for (uint8_t &b : array->bytes) b = 0x77;
    array->~WipedArray();
    for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

}  // namespace
