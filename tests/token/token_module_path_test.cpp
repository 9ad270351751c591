// The module a URI names is checked before it is loaded: only a regular file that neither others
// nor its group may write, in folders that only root or the user may change (sticky ones such as
// /tmp allowed). Copies of SoftHSM2's module in folders of the test's own stand for each case.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "signer_token.h"
#include "softhsm_token.h"
#include "token/token_key.h"
#include "tool_runner.h"

namespace {

namespace fs = tool_runner::fs;
constexpr uid_t kNobody = 65534;

// A path of the test's own folder (printable), as messages quote one.
std::string q(const std::string &path) { return "\"" + path + "\""; }

class ModulePath : public SignerToken {
  protected:
    // A copy of SoftHSM2's module at path, mode 0644, its folders made as needed.
    static void copy_module(const fs::path &path) {
        fs::create_directories(path.parent_path());
        fs::copy_file(fs::canonical(softhsm_token::kModule), path,
                      fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms(0644));
    }

    // Opens the key through module, giving up (and unblocking a FIFO's open) after 10 s.
    bool open_key(const std::string &module, std::string &error) {
        const std::string uri = "pkcs11:token=" + token_.label() +
                                ";object=signer?module-path=" + module +
                                "&pin-value=" + softhsm_token::kPin;
        auto opening = std::async(std::launch::async, [&uri, &error] {
            token::SigningKey key;
            return key.open(uri, error);
        });
        if (opening.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << "opening the module " << module << " hangs";
            const int writer = ::open(module.c_str(), O_WRONLY | O_NONBLOCK);
            opening.wait();
            if (writer >= 0) ::close(writer);
            error = "(hung)";
            return false;
        }
        return opening.get();
    }

    tool_runner::TempDir dir_;
};

TEST_F(ModulePath, ModulesOthersMayChangeAreRefusedBeforeTheyLoad) {
    const fs::path root = dir_.path();
    const struct {
        const char *name;
        std::string module;
        std::function<void()> make;
        std::string refusal;  // empty: the key opens
    } cases[] = {
        {"a copy of ours, mode 0644", dir_.file("good/lib.so"),
         [&] { copy_module(root / "good/lib.so"); }, ""},
        {"a symbolic link to a good module", dir_.file("link.so"),
         [&] {
             copy_module(root / "target/lib.so");
             fs::create_symlink(root / "target/lib.so", root / "link.so");
         },
         ""},
        {"a FIFO", dir_.file("fifo.so"),
         [&] { ASSERT_EQ(mkfifo(dir_.file("fifo.so").c_str(), 0600), 0); },
         "cannot read the module " + q(dir_.file("fifo.so")) + ": not a regular file"},
        {"a folder", dir_.file("folder.so"), [&] { fs::create_directory(root / "folder.so"); },
         "cannot read the module " + q(dir_.file("folder.so")) + ": not a regular file"},
        {"group-writable", dir_.file("group/lib.so"),
         [&] {
             copy_module(root / "group/lib.so");
             fs::permissions(root / "group/lib.so", fs::perms(0664));
         },
         "the module " + q(dir_.file("group/lib.so")) +
             " may be written by users other than its owner (mode 0664)"},
        {"another user's", dir_.file("theirs/lib.so"),
         [&] {
             copy_module(root / "theirs/lib.so");
             ASSERT_EQ(chown((root / "theirs/lib.so").c_str(), kNobody, kNobody), 0);
         },
         "the module " + q(dir_.file("theirs/lib.so")) +
             " belongs to user 65534, neither root nor the user running this tool"},
        {"in a world-writable folder", dir_.file("open/deep/lib.so"),
         [&] {
             copy_module(root / "open/deep/lib.so");
             fs::permissions(root / "open", fs::perms(0777));
         },
         "the folder " + q(dir_.file("open")) + " above the module " +
             q(dir_.file("open/deep/lib.so")) +
             " may be written by users other than its owner (mode 0777)"},
        {"in a sticky world-writable folder", dir_.file("sticky/lib.so"),
         [&] {
             copy_module(root / "sticky/lib.so");
             ASSERT_EQ(chmod((root / "sticky").c_str(), 01777), 0);
         },
         ""},
        {"a link from a good folder into a world-writable one", dir_.file("good/bad-link.so"),
         [&] {
             copy_module(root / "open2/lib.so");
             fs::permissions(root / "open2", fs::perms(0777));
             fs::create_directories(root / "good");
             fs::create_symlink(root / "open2/lib.so", root / "good/bad-link.so");
         },
         "the folder " + q(fs::canonical(root).string() + "/open2") + " above the module " +
             q(dir_.file("good/bad-link.so")) +
             " may be written by users other than its owner (mode 0777)"},
        {"a name with an escape code", dir_.file("bad\x1b[2Jname.so"), [] {},
         "cannot read the module " + q(dir_.file("bad\\x1b[2Jname.so")) +
             ": No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        std::string error;
        EXPECT_EQ(open_key(c.module, error), c.refusal.empty()) << error;
        EXPECT_EQ(error, c.refusal);
    }
}

// A module straight in /tmp, sticky and everyone's, is fine when it is ours.
TEST_F(ModulePath, OurModuleInTmpItselfLoads) {
    std::string path = "/tmp/quorvex-module-XXXXXX.so";
    const int fd = mkstemps(path.data(), 3);
    ASSERT_GE(fd, 0);
    ::close(fd);
    copy_module(path);
    std::string error;
    EXPECT_TRUE(open_key(path, error)) << error;
    fs::remove(path);
}

}  // namespace
