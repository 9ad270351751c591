// A PIN file is read straight into the PIN's own wiped storage: no byte of the file (what follows
// the PIN's line included, which no token ever sees) may be left in memory that the process frees
// unwiped. This binary replaces operator new and delete, and looks into every block freed while
// a key opens for a mark that only the PIN file holds.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "signer_token.h"
#include "softhsm_token.h"
#include "token/token_key.h"
#include "tool_runner.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEX_ASAN 1
#endif

namespace {

constexpr char kMark[] = "QUORVEX-PIN-FILE-MARK";
std::atomic<bool> g_watching{false};
std::atomic<int> g_freed_with_mark{0};

}  // namespace

#ifndef QUORVEX_ASAN
namespace {

void look_into(void *block) {
    if (block == nullptr || !g_watching.load()) return;
    if (memmem(block, malloc_usable_size(block), kMark, sizeof kMark - 1) != nullptr)
        g_freed_with_mark.fetch_add(1);
}

}  // namespace

// The sanitizers bring their own; the test is skipped there.
void *operator new(size_t size) {
    void *block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void operator delete(void *block) noexcept {
    look_into(block);
    std::free(block);
}
void operator delete(void *block, size_t) noexcept { operator delete(block); }
#endif

namespace {

using PinWipe = SignerToken;

TEST_F(PinWipe, NoByteOfThePinFileIsFreedUnwiped) {
#ifdef QUORVEX_ASAN
    GTEST_SKIP() << "the sanitizer's own operator new and delete are in place";
#endif
    const std::string mark = kMark;
    const struct {
        const char *name;
        std::string contents;
        bool opens;
    } files[] = {
        {"the PIN, then a line of other text", softhsm_token::kPin + "\n" + mark + "\n", true},
        {"the PIN's line ended by CR LF", softhsm_token::kPin + "\r\n" + mark, true},
        {"no line of PIN size", std::string(3000, 'x') + mark + std::string(3000, 'y'), false},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        const std::string pin_file = token_.file("pin.txt");
        tool_runner::write_text(pin_file, f.contents);
        const std::string uri = "pkcs11:token=" + token_.label() +
                                ";object=signer?module-path=" + softhsm_token::kModule +
                                "&pin-source=file:" + pin_file;
        g_freed_with_mark = 0;
        std::string error;
        bool opened;
        {
            g_watching = true;
            token::SigningKey key;
            opened = key.open(uri, error);
        }
        g_watching = false;
        EXPECT_EQ(opened, f.opens) << error;
        EXPECT_EQ(g_freed_with_mark.load(), 0);
    }
}

}  // namespace
