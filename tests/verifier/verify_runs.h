// Shared by the verifier's tests: makes plain firmware and firmware keys, packages them with the
// real quorvex in a temporary directory, runs quorvex-verify, and reads its reports.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware_kit.h"
#include "tool_runner.h"
#include "workspace.h"

namespace verify_runs {

using tool_runner::Bytes;

inline std::string test_data(const std::string &name) {
    return std::string(QUORVEX_TEST_DATA) + "/" + name;
}

// A valid P-256 private scalar (little-endian): below 2^255, so below the group order, and
// non-zero.
inline Bytes firmware_key(uint32_t seed) {
    Bytes key = firmware_kit::seeded_bytes(32, seed);
    key[31] &= 0x7F;
    key[0] |= 1;
    return key;
}

// A workspace holding the firmware key fw.key, to package images in and verify them.
class VerifyWorkspace : public workspace::Workspace {
  public:
    explicit VerifyWorkspace(uint32_t seed = 1) : key_(firmware_key(seed)) {
        write("fw.key", key_);
    }

    const Bytes &key() const { return key_; }

    // Packages plain with quorvex (product id 0x1234) into name; returns the record digest that
    // quorvex prints after "hash:", and its standard error in err when asked.
    std::string package(const Bytes &plain, const std::string &name,
                        const std::string &base_addr = "",
                        const std::string &signing_key = "test_only_rsa2048_pkcs1.der",
                        std::string *err = nullptr) const {
        write("fw.bin", plain);
        std::vector<std::string> args = {"-e", file("fw.key"),
                                         "-s", test_data(signing_key),
                                         "-p", test_data("test_only_rsa2048_pub.pem"),
                                         "-f", file("fw.bin"),
                                         "-o", file(name),
                                         "-i", "4660"};
        if (!base_addr.empty()) args.insert(args.end(), {"-a", base_addr});
        const tool_runner::RunResult run = this->run(QUORVEX_BINARY, args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        if (err != nullptr) *err = run.err;
        const size_t at = run.out.find("hash:\n");
        return at == std::string::npos ? std::string() : run.out.substr(at + 6, 64);
    }

    tool_runner::RunResult verify(const std::vector<std::string> &args) const {
        return run(QUORVEX_VERIFY_BINARY, args);
    }

  private:
    Bytes key_;
};

// "name verdict" per check, and the overall result first, from a JSON report, read by Python's
// json module so that the report is proven to be valid JSON. The script also holds the report to
// its own consistency: passed exactly for an accepted result, warnings exactly the checks that
// warned.
inline std::vector<std::string> verdicts_from_json(const VerifyWorkspace &space,
                                                   const std::string &json) {
    space.write_text("report.json", json);
    const char *script =
        "import json, sys\n"
        "report = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "assert report['passed'] == (report['result'] in ('pass', 'pass with warnings'))\n"
        "assert report['warnings'] == [c['name'] for c in report['checks']\n"
        "                              if c['result'] == 'warn']\n"
        "print(report['result'])\n"
        "for check in report['checks']:\n"
        "    print(check['name'], check['result'])\n";
    const tool_runner::RunResult run =
        space.run("/usr/bin/python3", {"-c", script, space.file("report.json")});
    EXPECT_EQ(run.exit_code, 0) << run.err << json;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The same from a text report: its "checks:" lines and the word of its "result:" line.
inline std::vector<std::string> verdicts_from_text(const std::string &text) {
    std::vector<std::string> checks;
    std::string outcome;
    std::istringstream in(text);
    bool in_checks = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "checks:") {
            in_checks = true;
        } else if (line.rfind("result: ", 0) == 0) {
            outcome = line.substr(8, line.find(" (") - 8);
            in_checks = false;
        } else if (in_checks) {
            std::istringstream fields(line);
            std::string verdict, name;
            fields >> verdict >> name;
            checks.push_back(name + " " + verdict);
        }
    }
    checks.insert(checks.begin(), outcome);
    return checks;
}

// name -> verdict, from the lines above.
inline std::map<std::string, std::string> verdict_map(const std::vector<std::string> &lines) {
    std::map<std::string, std::string> verdicts;
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t space = lines[i].find(' ');
        verdicts[lines[i].substr(0, space)] = lines[i].substr(space + 1);
    }
    return verdicts;
}

}  // namespace verify_runs
