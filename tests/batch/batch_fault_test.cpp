// The libraries under the engine give wrong answers or fail (a test library preloaded into the
// built tools, tests/support/engine_faults.cpp): a wrong R, a wrong shared point, a corrupted
// signature, a signer or a multiplication that fails, a random source of zeros, of one constant
// block, or one that fails. Whatever the fault, no image is named or reported ok that the device
// would not decrypt and accept: every image in the folder decrypts under the test's own model of
// the device and verifies; the failed devices say which fault; a run stops (exit 3) after a few
// engine failures in a row, or at once for the random source, with the library's own reason.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <image/image_format.h>

#include "ecies_reference.h"
#include "engine_faults.h"
#include "fleet.h"

namespace {

using fleet::Fleet;
using tool_runner::Bytes;

constexpr size_t kDevices = 12;
constexpr uint32_t kBody = 256;  // a multiple of 16: the signed data is the ciphertext and header

struct FaultCase {
    const char *fault;
    bool by_key_file;  // the devices by their scalars (the shared point k * R) or their points
    int exit_code;
    const char *message;  // on standard error (the ERROR lines)
};

const FaultCase kCases[] = {
    {"ephemeral:3", false, 2,
     "engine fault: libcrypto's ephemeral point R = d*G is not the one Nettle computes"},
    {"shared:3", false, 2, "engine fault: libcrypto's shared point is not the one Nettle computes"},
    {"shared:3", true, 2, "engine fault: libcrypto's shared point is not the one Nettle computes"},
    {"signature:3", false, 2, "signature check failed: the image would not verify"},
    {"ephemeral:1", false, 3, "3 images in a row failed in the engine"},
    {"shared:1", true, 3, "3 images in a row failed in the engine"},
    {"signature:1", false, 3, "3 images in a row failed in the engine"},
    {"sign_error:1", false, 3, "error retrieving entropy"},
    {"point_error:1", false, 3, "point arithmetic failure"},
    {"random_zeros:1", false, 3,
     "random source failed: it gave the same 32 bytes twice in a row (a source stuck on one "
     "value)"},
    {"random_constant:1", false, 3, "random source failed: it gave the same 32 bytes twice"},
    {"random_error:1", false, 3, "random source failed: Input/output error"},
    {"random_out_of_range:1", false, 3,
     "random source failed: no P-256 scalar in 8 draws (each has a chance of about one in 2^32 to "
     "be out of range)"},
};

// Every image in the folder: a device's, with an ok line, and as that device's loader sees it,
// it decrypts to the firmware and its signature verifies under the record it carries.
void expect_every_image_sound(const Fleet &fleet, std::set<std::string> &made) {
    std::set<std::string> ok;
    for (const fleet::Line &line : fleet.report()) {
        if (line.status == "ok") ok.insert(line.device);
    }
    for (const fleet::Device &device : fleet.devices) {
        const std::string path = fleet.file("out/" + device.name + ".bin");
        if (!tool_runner::fs::exists(path)) {
            EXPECT_EQ(ok.count(device.name), 0u) << device.name << " reported ok, no image";
            continue;
        }
        made.insert(device.name);
        EXPECT_EQ(ok.count(device.name), 1u) << device.name << " named without an ok line";
        const Bytes image = tool_runner::read_file(path);
        ASSERT_EQ(image.size(), kBody + SECURE_HEADER_BYTES);
        const uint8_t *header = image.data() + kBody;
        EXPECT_EQ(quorvex_test::reference_decrypt(device.scalar.data(), header + SH_EPHEMERAL_X,
                                                  header + SH_EPHEMERAL_Y, 0, image.data(), kBody),
                  fleet.plain)
            << device.name << " does not decrypt";
        Bytes signed_data(image.begin(), image.begin() + kBody);
        signed_data.insert(signed_data.end(), header, header + SH_SIGNED_BYTES);
        EXPECT_TRUE(quorvex_test::pss_verifies(header + SH_PUBKEY_N, header + SH_PUBKEY_E,
                                               signed_data.data(), signed_data.size(),
                                               header + SH_SIGNATURE))
            << device.name << " does not verify";
    }
}

TEST(BatchFaults, NoImageAWrongEngineMadeIsNamedAndARunOfFailuresStops) {
    for (const FaultCase &c : kCases) {
        SCOPED_TRACE(std::string(c.fault) + (c.by_key_file ? ", by key file" : ", by point"));
        Fleet fleet(kDevices, kBody);
        bool (*every_one)(size_t) = [](size_t) { return true; };
        fleet.manifest("manifest.csv", c.by_key_file ? every_one : nullptr);
        // One worker: every Nth call is the Nth image's.
        const auto run = fleet.run(QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "1"}),
                                   engine_faults::with_fault(c.fault));
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        std::set<std::string> made;
        expect_every_image_sound(fleet, made);
        if (c.exit_code == 2) {
            // Every third image failed, the others were made: the run went on.
            EXPECT_EQ(made.size(), kDevices - kDevices / 3);
        } else {
            EXPECT_NE(run.err.find("the batch stopped after"), std::string::npos) << run.err;
            EXPECT_LT(fleet.report().size(), kDevices) << "the run did not stop";
            EXPECT_TRUE(made.empty());
        }
        // The audit lists each device the fault cost, and a run without the fault completes the
        // release from where it stopped.
        const auto audit = fleet.run({"--audit"});
        EXPECT_EQ(audit.exit_code, 2) << audit.out;
        EXPECT_EQ(fleet.run({"--resume"}).exit_code, 0);
        EXPECT_EQ(fleet.run({"--audit"}).exit_code, 0);
    }
}

// On many workers a fault that hits every image still stops the run after a few failures, not
// one failed line a device.
TEST(BatchFaults, EveryImageFailingStopsAManyWorkerRunEarly) {
    Fleet fleet(200, kBody);
    fleet.manifest("manifest.csv");
    const auto run = fleet.run(QUORVEX_BATCH_BINARY, fleet.arguments({"-j", "4"}),
                               engine_faults::with_fault("shared:1"));
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_LE(fleet.report().size(), 3u + 4u) << "no more than the run and the workers in flight";
}

// A random source that is not ready yet (early at boot) is waited for, and a stop is honoured
// meanwhile: the batch ends of the signal, with no failed line and no image.
TEST(BatchFaults, AStopIsHonouredWhileTheRandomSourceIsNotReady) {
    Fleet fleet(4, kBody);
    fleet.manifest("manifest.csv");
    tool_runner::RunOptions options = engine_faults::with_fault("random_not_ready:1");
    options.working_dir = fleet.path();
    const std::string refusals = fleet.file("refused-draws.txt");
    options.set_env.push_back({"QUORVEX_TEST_RANDOM_LOG", refusals});
    const pid_t pid = tool_runner::start(QUORVEX_BATCH_BINARY, fleet.arguments({}), options);
    // Signalled once it has been refused a draw, so that the stop lands while it waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!tool_runner::fs::exists(refusals) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(tool_runner::fs::exists(refusals)) << "no draw was refused";
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_TRUE(fleet.report().empty());
    EXPECT_FALSE(tool_runner::fs::exists(fleet.file("out/dev-0.bin")));
}

// quorvex, on mbedTLS, runs the same proof: a wrong shared point from mbedTLS fails the image
// (EncryptAndSign) and writes nothing.
TEST(BatchFaults, QuorvexRefusesAWrongSharedPointFromMbedtls) {
    Fleet fleet(1, kBody);
    const auto run = fleet.run(QUORVEX_BINARY,
                               {"-e", fleet.devices[0].key_file, "-s", fleet::kSignKey, "-p",
                                fleet::kSignKey, "-f", "fw.bin", "-o", "image.bin", "-i", "7"},
                               engine_faults::with_fault("mbedtls_shared:1"));
    EXPECT_EQ(run.exit_code, 255) << run.err;
    EXPECT_NE(run.err.find("engine fault: mbedTLS's shared point is not the one Nettle computes"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("EncryptAndSign failed!"), std::string::npos) << run.err;
    EXPECT_FALSE(tool_runner::fs::exists(fleet.file("image.bin")));
}

}  // namespace
