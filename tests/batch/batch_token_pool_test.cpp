// quorvex-batch on a network HSM, as the stand-in module plays one (SoftHSM2 behind a latency and
// the faults of tests/token/hsm_standin.cpp): signatures in flight on a pool of sessions, and a
// token whose sessions drop, whose signs fail or come back wrong, that goes away for a while or
// for good. Whatever the token does, every image named verifies under the signer's record; a
// signature is never taken unchecked; a token gone too long stops the batch cleanly (exit 3) and
// --resume goes on.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fleet.h"
#include "fleet_images.h"
#include "hsm_standin.h"
#include "softhsm_token.h"

namespace {

using fleet::Bytes;
using fleet::Fleet;

struct PoolCase {
    const char *what;
    std::vector<std::pair<std::string, std::string>> hsm;  // the stand-in's settings
    std::vector<std::string> options;
    int exit_code;
    const char *in_log;  // in the batch's standard error (its WARNING and ERROR lines)
    const char *count;   // a count of the stand-in's that must be above 0, or ""
};

const PoolCase kCases[] = {
    {"8 sessions, 20 ms a signature",
     {{"QUORVEX_HSM_SIGN_LATENCY_MS", "20"}},
     {"--token-sessions", "8"},
     0,
     "",
     "max_signs_in_flight"},
    {"every 5th session dropped",
     {{"QUORVEX_HSM_DROP_EVERY", "5"}},
     {"--token-sessions", "4"},
     0,
     "",
     "dropped"},
    // On one session a failed signature's next try is the token's next signature, which does not
    // fail: with four sessions signing between a row's tries, all four tries of one row failed in
    // about one run in five on a loaded machine, and the batch exited 2.
    {"every 4th sign a device error",
     {{"QUORVEX_HSM_FAIL_EVERY", "4"}},
     {"--token-sessions", "1"},
     0,
     "",
     "failed"},
    {"every 3rd signature wrong",
     {{"QUORVEX_HSM_WRONG_EVERY", "3"}},
     {"--token-sessions", "2"},
     2,
     "signature check failed: the image would not verify",
     "wrong"},
    {"every sign failing",
     {{"QUORVEX_HSM_FAIL_EVERY", "1"}},
     {"--token-sessions", "2"},
     3,
     "3 images in a row failed in the engine",
     "failed"},
    {"gone for 400 ms and back",
     {{"QUORVEX_HSM_AWAY_AFTER", "10"}, {"QUORVEX_HSM_AWAY_MS", "400"}},
     {"--token-sessions", "4"},
     0,
     "",
     "removals"},
    {"gone for good",
     {{"QUORVEX_HSM_AWAY_AFTER", "10"}, {"QUORVEX_HSM_AWAY_MS", "-1"}},
     {"--token-sessions", "4", "--token-timeout", "1"},
     3,
     "the batch stopped after",
     "removals"},
    {"a token of 3 sessions asked for 8",
     {{"QUORVEX_HSM_MAX_SESSIONS", "3"}},
     {"--token-sessions", "8"},
     0,
     "the token opened 3 of the 8 sessions asked for",
     "max_sessions_open"},
};

struct TokenFleet {
    softhsm_token::Token token{"pool"};
    Fleet fleet{40};
    std::string uri;
    TokenFleet() {
        token.import("test_only_rsa2048_pkcs1.der", "signer", "01");
        fleet.manifest("manifest.csv", [](size_t i) { return i % 2 == 0; });
        fleet.write_text("pin.txt", softhsm_token::kPin + "\n");
        uri = hsm_standin::key_uri("pool", "signer", fleet.file("pin.txt"));
    }
    tool_runner::RunResult run(const std::vector<std::pair<std::string, std::string>> &hsm,
                               std::vector<std::string> extra) {
        tool_runner::RunOptions options = fleet.options();
        options.set_env = {token.env(), {"QUORVEX_HSM_COUNT_FILE", fleet.file("counts")}};
        options.set_env.insert(options.set_env.end(), hsm.begin(), hsm.end());
        extra.insert(extra.end(), {"-s", uri});
        return tool_runner::run(QUORVEX_BATCH_BINARY, fleet.arguments(extra), options);
    }
};

// Every image in the folder decrypts with its device's key and verifies under the key's record,
// and has an ok line; the ok devices are counted.
size_t sound_images(const Fleet &fleet) {
    std::map<std::string, bool> ok;
    for (const fleet::Line &line : fleet.report()) ok[line.device] = line.status == "ok";
    size_t images = 0;
    for (const fleet::Device &device : fleet.devices) {
        const std::string path = fleet.file("out/" + device.name + ".bin");
        if (!tool_runner::fs::exists(path)) continue;
        ++images;
        EXPECT_TRUE(ok[device.name]) << device.name << " named without its ok line";
        EXPECT_TRUE(fleet::verify_device_image(fleet, device).passed()) << device.name;
    }
    return images;
}

TEST(BatchTokenPool, ANetworkHsmsFaultsNeverShipAWrongImage) {
    for (const PoolCase &c : kCases) {
        SCOPED_TRACE(c.what);
        TokenFleet pool;
        const auto run = pool.run(c.hsm, c.options);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        if (*c.in_log != '\0') {
            EXPECT_NE(run.err.find(c.in_log), std::string::npos) << run.err;
        }
        const auto counts = hsm_standin::read_counts(pool.fleet.file("counts"));
        if (*c.count != '\0') {
            const auto count = counts.find(c.count);
            ASSERT_NE(count, counts.end()) << c.count;
            EXPECT_GT(count->second, c.count == std::string("max_signs_in_flight") ? 3u : 0u)
                << c.count;
        }
        const size_t images = sound_images(pool.fleet);
        if (c.exit_code == 0) {
            EXPECT_EQ(images, pool.fleet.devices.size());
        }
        // Whatever stopped or failed, a run on a token that behaves finishes the release.
        const auto resumed = pool.run({}, {"--resume", "--token-sessions", "2"});
        EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
        EXPECT_EQ(sound_images(pool.fleet), pool.fleet.devices.size());
    }
}

// A PIN that the token refuses when it comes back is never offered again: the batch stops at
// once, not after its timeout, with the token's refusal.
TEST(BatchTokenPool, APinRefusedAfterTheTokenCameBackIsNotTriedAgain) {
    TokenFleet pool;
    // The PIN file changes while the device is away (a rotated secret, say).
    tool_runner::RunOptions options = pool.fleet.options();
    options.set_env = {pool.token.env(),
                       {"QUORVEX_HSM_AWAY_AFTER", "6"},
                       {"QUORVEX_HSM_AWAY_MS", "300"},
                       {"QUORVEX_HSM_SIGN_LATENCY_MS", "30"}};
    const pid_t pid = tool_runner::start(
        QUORVEX_BATCH_BINARY,
        pool.fleet.arguments({"-s", pool.uri, "--token-sessions", "2", "--token-timeout", "60"}),
        options);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    pool.fleet.write_text("pin.txt", "0000-wrong\n");
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the refused PIN was tried until the timeout";
    const std::string log = tool_runner::read_log(pool.fleet.path(), "ERROR");
    EXPECT_NE(log.find("refused the PIN"), std::string::npos) << log;
    EXPECT_NE(log.find("it is not tried again"), std::string::npos) << log;
    EXPECT_EQ(log.find("0000-wrong"), std::string::npos);
    sound_images(pool.fleet);
}

}  // namespace
