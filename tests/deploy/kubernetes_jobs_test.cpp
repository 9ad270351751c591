// deploy/kubernetes/ run on this machine: every shard pod's command makes its images into the
// release volume, then the audit Job's command passes; with one shard left out it fails and lists
// that shard's devices. Once with the signing key from a Secret, once on a PKCS#11 token. And the
// Jobs' podFailurePolicy, as Kubernetes applies it, on the exit codes the pods really give.
#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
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

// What the Job API accepts in a podFailurePolicy, as its reference states it: restartPolicy Never;
// each rule one of the actions and one of onExitCodes or onPodConditions; exit codes for one of
// the pod's containers, ordered, without duplicates, 1 to 255 of them, and no 0 with In.
void expect_valid_failure_policy(const json &job) {
    const json &desired = job["spec"];  // the Job's desired state
    const json &pod = desired["template"]["spec"];
    EXPECT_EQ(pod["restartPolicy"], "Never");
    for (const json &rule : desired["podFailurePolicy"]["rules"]) {
        SCOPED_TRACE(rule.dump());
        const std::set<std::string> actions = {"FailJob", "FailIndex", "Ignore", "Count"};
        EXPECT_EQ(actions.count(rule["action"].get<std::string>()), 1u);
        EXPECT_NE(rule.contains("onExitCodes"), rule.contains("onPodConditions"));
        if (!rule.contains("onExitCodes")) continue;
        const json &codes = rule["onExitCodes"];
        if (codes.contains("containerName")) {
            bool known = false;
            for (const json &container : pod["containers"])
                known = known || container["name"] == codes["containerName"];
            EXPECT_TRUE(known);
        }
        const std::vector<int> values = codes["values"];
        EXPECT_TRUE(codes["operator"] == "In" || codes["operator"] == "NotIn");
        EXPECT_FALSE(values.empty());
        EXPECT_LE(values.size(), 255u);
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
        if (codes["operator"] == "In") {
            EXPECT_EQ(std::count(values.begin(), values.end(), 0), 0);
        }
    }
}

// A failed pod as the Job controller sees it: its container's exit code and its conditions.
struct FailedPod {
    int exit_code;
    std::vector<std::string> conditions;
};

// What the Job does with a failed pod under its podFailurePolicy, as the Job API documents it:
// the first rule that matches decides; none matching (or no policy) counts the failure against
// backoffLimit ("Count"). onExitCodes matches when the container it names (or any) exited with a
// code In (or, not 0, NotIn) its values; onPodConditions when the pod has one of the conditions.
std::string failure_action(const json &job, const FailedPod &failed) {
    const json &desired = job["spec"];
    const std::string container = desired["template"]["spec"]["containers"][0]["name"];
    for (const json &rule :
         desired.value("podFailurePolicy", json::object()).value("rules", json())) {
        bool matches = false;
        if (rule.contains("onExitCodes")) {
            const json &codes = rule["onExitCodes"];
            const std::vector<int> values = codes["values"];
            const bool in =
                std::find(values.begin(), values.end(), failed.exit_code) != values.end();
            matches = codes.value("containerName", container) == container &&
                      (codes["operator"] == "In" ? in : !in && failed.exit_code != 0);
        }
        for (const json &condition : rule.value("onPodConditions", json::array()))
            matches = matches || (condition.value("status", "True") == "True" &&
                                  std::count(failed.conditions.begin(), failed.conditions.end(),
                                             condition["type"].get<std::string>()) != 0);
        if (matches) return rule["action"];
    }
    return "Count";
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

// A shard that exits 1, 2 or 3 would exit so again: the Job fails at once instead of trying 8
// more pods. One stopped by a signal is tried again (and --resume carries on), one disrupted by
// the cluster without counting. The audit is tried again only after a disruption.
TEST(KubernetesFailurePolicy, EndsTheJobOnARefusalAndRetriesAStop) {
    fleet::Fleet fleet(kDevices);
    const kubernetes_pods::LocalNode node(
        kubernetes_pods::documents({"release-settings.yaml", "signer-key-file.yaml",
                                    "release-volume.yaml", "release-shards.yaml",
                                    "release-audit.yaml"}),
        fleet.path() / "volumes");
    const json &shards = node.find("Job", "firmware-release-shards");
    const json &audit = node.find("Job", "firmware-release-audit");
    for (const json *job : {&shards, &audit}) {
        SCOPED_TRACE((*job)["metadata"]["name"].get<std::string>());
        expect_valid_failure_policy(*job);
    }
    EXPECT_GT(shards["spec"]["backoffLimit"].get<int>(), 0);

    const std::string disrupted = "DisruptionTarget";
    struct Case {
        const json *job;
        FailedPod pod;
        std::string action;
    };
    const std::vector<Case> cases = {
        {&shards, {1, {}}, "FailJob"},
        {&shards, {2, {}}, "FailJob"},
        {&shards, {3, {}}, "FailJob"},
        {&shards, {143, {}}, "Count"},  // SIGTERM
        {&shards, {137, {}}, "Count"},  // SIGKILL, the OOM killer
        {&shards, {130, {}}, "Count"},  // SIGINT
        {&shards, {129, {}}, "Count"},  // SIGHUP
        {&shards, {143, {disrupted}}, "Ignore"},
        {&audit, {2, {}}, "Count"},  // with backoffLimit 0: the Job fails
        {&audit, {143, {disrupted}}, "Ignore"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((*c.job)["metadata"]["name"].get<std::string>() + " exit " +
                     std::to_string(c.pod.exit_code) +
                     (c.pod.conditions.empty() ? "" : ", disrupted"));
        EXPECT_EQ(failure_action(*c.job, c.pod), c.action);
    }

    // The codes the shard pod's own command gives when it is refused.
    const kubernetes_pods::Command shard = node.command(shards, 0);
    const Inputs inputs(fleet, node, shard);
    const std::string manifest = shard.value("MANIFEST");
    const auto run = [&](kubernetes_pods::Command command) {
        return node.run(command, inputs.env()).exit_code;
    };
    kubernetes_pods::Command bad_product = shard;
    for (auto &[name, value] : bad_product.env)
        if (name == "PRODUCT_ID") value = "4660x";
    std::vector<std::pair<std::string, int>> refusals = {{"a bad product id", run(bad_product)}};
    {
        std::ofstream(manifest, std::ios::app) << "bad-device,04zz\n";  // row 12: shard 0's
        refusals.push_back({"a bad row", run(shard)});
        fs::remove(manifest);
        refusals.push_back({"no manifest", run(shard)});
    }
    for (const auto &[what, code] : refusals) {
        SCOPED_TRACE(what);
        EXPECT_EQ(failure_action(shards, {code, {}}), "FailJob") << "exit " << code;
    }
    EXPECT_EQ(refusals[0].second, 1);
    EXPECT_EQ(refusals[1].second, 2);
    EXPECT_EQ(refusals[2].second, 3);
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
