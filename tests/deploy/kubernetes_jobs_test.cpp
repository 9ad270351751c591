// deploy/kubernetes/ run on this machine: every shard pod's command makes its images into the
// release volume, then the audit Job's command passes; with one shard left out it fails and lists
// that shard's devices. Once with the signing key from a Secret, once on a PKCS#11 token.
#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit_listing.h"
#include "fleet.h"
#include "kubernetes_pods.h"
#include "readme_blocks.h"
#include "softhsm_token.h"

namespace {

namespace fs = tool_runner::fs;
using kubernetes_pods::json;

constexpr size_t kDevices = 12;
constexpr int kLeftOut = 1;  // the shard whose pod runs only after the first audit

// What Kubernetes itself would refuse or leave unbound: a mount without its volume, a claim
// without its PersistentVolumeClaim.
void expect_volumes_bound(const kubernetes_pods::LocalNode &node, const json &job) {
    const json &pod = job["spec"]["template"]["spec"];
    for (const json &mount : pod["containers"][0]["volumeMounts"]) {
        bool defined = false;
        for (const json &volume : pod["volumes"]) {
            if (volume["name"] != mount["name"]) continue;
            defined = true;
            if (volume.contains("persistentVolumeClaim")) {
                EXPECT_NO_THROW(node.find("PersistentVolumeClaim",
                                          volume["persistentVolumeClaim"]["claimName"]));
            }
        }
        EXPECT_TRUE(defined) << "no volume " << mount["name"];
    }
}

// The release's inputs where the pods' commands look for them, in the local volumes.
struct Inputs {
    Inputs(const fleet::Fleet &fleet, const kubernetes_pods::LocalNode &node,
           const kubernetes_pods::Command &pod) {
        const std::string manifest = pod.value("MANIFEST"), firmware = pod.value("FIRMWARE");
        const std::string key = pod.value("SIGNATURE_KEY");
        for (const std::string &path : {manifest, firmware}) on_a_volume(node, path);
        fs::copy_file(fleet.manifest("fleet.csv"), manifest);
        fs::copy_file(fleet.file("fw.bin"), firmware);
        if (key.rfind("pkcs11:", 0) != 0) {
            on_a_volume(node, key);
            fs::copy_file(fleet::kSignKey, key);
            return;
        }
        // The token that the URI names, and the PIN where its pin-source says.
        token.emplace("release");
        token->import("test_only_rsa2048_pkcs1.der", "fw-signer", "01");
        const std::string marker = "pin-source=file:";
        const size_t at = key.find(marker);
        if (at == std::string::npos) throw std::runtime_error("no pin-source in " + key);
        const std::string pin =
            key.substr(at + marker.size(), key.find('&', at) - at - marker.size());
        on_a_volume(node, pin);
        tool_runner::write_text(pin, softhsm_token::kPin + "\n");
        fs::permissions(pin, fs::perms(0400));
    }

    // Never writes outside the test's folder: a path that no mount maps is the example's fault.
    static void on_a_volume(const kubernetes_pods::LocalNode &node, const std::string &path) {
        if (!node.in_volumes(path)) throw std::runtime_error(path + " is on no volume of the pod");
    }

    // What the pods' image would carry for the module: SoftHSM2's configuration.
    std::vector<std::pair<std::string, std::string>> env() const {
        if (!token) return {};
        return {token->env()};
    }

    std::optional<softhsm_token::Token> token;
};

class KubernetesJobs : public ::testing::TestWithParam<const char *> {};

TEST_P(KubernetesJobs, ShardPodsMakeTheReleaseAndTheAuditJobChecksIt) {
    fleet::Fleet fleet(kDevices);
    const kubernetes_pods::LocalNode node(
        kubernetes_pods::documents({"release-settings.yaml", GetParam(), "release-volume.yaml",
                                    "release-shards.yaml", "release-audit.yaml"}),
        fleet.path() / "volumes");
    const json &shards = node.find("Job", "firmware-release-shards");
    const json &audit_job = node.find("Job", "firmware-release-audit");
    for (const json *job : {&shards, &audit_job}) {
        expect_volumes_bound(node, *job);
        // --jobs follows the container's CPU limit only when the command leaves it out.
        const json &container = (*job)["spec"]["template"]["spec"]["containers"][0];
        EXPECT_TRUE(container["resources"]["limits"].contains("cpu"));
        EXPECT_EQ(container["args"].dump().find("--jobs"), std::string::npos);
        EXPECT_EQ(container["args"].dump().find(" -j"), std::string::npos);
    }
    ASSERT_EQ(shards["spec"].value("completionMode", ""), "Indexed");
    const int completions = shards["spec"]["completions"];

    const kubernetes_pods::Command audit = node.command(audit_job);
    const Inputs inputs(fleet, node, audit);
    const auto run_shard = [&](int index) {
        const auto result = node.run(node.command(shards, index), inputs.env());
        EXPECT_EQ(result.exit_code, 0) << "shard " << index << "\n" << result.out << result.err;
    };
    for (int index = 0; index < completions; ++index)
        if (index != kLeftOut) run_shard(index);

    const auto incomplete = node.run(audit, inputs.env());
    EXPECT_EQ(incomplete.exit_code, 2) << incomplete.out << incomplete.err;
    std::vector<std::string> left_out;
    for (size_t i = kLeftOut; i < kDevices; i += static_cast<size_t>(completions))
        left_out.push_back(fleet.devices[i].name);
    EXPECT_EQ(audit_listing::devices(incomplete.out), left_out) << incomplete.out;

    run_shard(kLeftOut);
    const auto complete = node.run(audit, inputs.env());
    EXPECT_EQ(complete.exit_code, 0) << complete.out << complete.err;
    size_t images = 0;
    for (const auto &entry : fs::directory_iterator(audit.value("OUT_DIR")))
        images += entry.path().extension() == ".bin";
    EXPECT_EQ(images, kDevices);
}

// The README's excerpt is the shard Job's, line for line (its indentation aside).
TEST(KubernetesReadme, ShowsTheShardJobsCommand) {
    const auto unindented = [](const std::string &text) {
        std::string lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines += line.substr(std::min(line.find_first_not_of(' '), line.size())) + "\n";
        return lines;
    };
    const std::string excerpt = readme_blocks::block("kubernetes-shard-command");
    ASSERT_FALSE(excerpt.empty())
        << "no block between the README's kubernetes-shard-command markers";
    EXPECT_NE(unindented(tool_runner::read_text(kubernetes_pods::kExample + "release-shards.yaml"))
                  .find(unindented(excerpt)),
              std::string::npos)
        << excerpt;
}

INSTANTIATE_TEST_SUITE_P(Signers, KubernetesJobs,
                         ::testing::Values("signer-key-file.yaml", "signer-pkcs11.yaml"),
                         [](const auto &param_info) {
                             return std::string(param_info.param).find("pkcs11") !=
                                            std::string::npos
                                        ? "Pkcs11Token"
                                        : "KeyFileSecret";
                         });

}  // namespace
