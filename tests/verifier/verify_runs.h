// Shared by the verifier's tests: makes plain firmware and firmware keys, packages them with the
// real quorvex in a temporary directory, runs quorvex-verify, and reads its reports.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware_kit.h"
#include "tool_runner.h"

namespace verify_runs {

using tool_runner::Bytes;

inline std::string test_data(const std::string &name) {
    return std::string(QUORVEX_TEST_DATA) + "/" + name;
}

inline Bytes random_bytes(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

// A valid P-256 private scalar (little-endian): below 2^255, so below the group order, and
// non-zero.
inline Bytes firmware_key(uint32_t seed) {
    Bytes key = random_bytes(32, seed);
    key[31] &= 0x7F;
    key[0] |= 1;
    return key;
}

// body_len random body bytes, then an information header: D G, image_addr at 12, the rest random.
inline Bytes plain_firmware(size_t body_len, uint32_t image_addr, uint32_t seed) {
    const Bytes random = random_bytes(body_len + INFO_HEADER_BYTES, seed);
    const Bytes body(random.begin(), random.begin() + static_cast<std::ptrdiff_t>(body_len));
    const Bytes filler(random.begin() + static_cast<std::ptrdiff_t>(body_len), random.end());
    return firmware_kit::plain_firmware(body, firmware_kit::info_header(image_addr, filler));
}

// One workspace: the key files and a packaged image.
class Workspace {
  public:
    explicit Workspace(uint32_t seed = 1) : key_(firmware_key(seed)) {
        tool_runner::write_file(dir_.file("fw.key"), key_);
    }

    const tool_runner::TempDir &dir() const { return dir_; }
    std::string file(const std::string &name) const { return dir_.file(name); }
    const Bytes &key() const { return key_; }

    // Packages plain with quorvex (product id 0x1234) into name; returns the record digest that
    // quorvex prints after "hash:", and its standard error in err when asked.
    std::string package(const Bytes &plain, const std::string &name,
                        const std::string &base_addr = "",
                        const std::string &signing_key = "test_only_rsa2048_pkcs1.der",
                        std::string *err = nullptr) const {
        tool_runner::write_file(file("fw.bin"), plain);
        std::vector<std::string> args = {"-e", file("fw.key"),
                                         "-s", test_data(signing_key),
                                         "-p", test_data("test_only_rsa2048_pub.pem"),
                                         "-f", file("fw.bin"),
                                         "-o", file(name),
                                         "-i", "4660"};
        if (!base_addr.empty()) args.insert(args.end(), {"-a", base_addr});
        const tool_runner::RunResult run =
            tool_runner::run(QUORVEX_BINARY, args, {dir_.path(), {}, {}});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        if (err != nullptr) *err = run.err;
        const size_t at = run.out.find("hash:\n");
        return at == std::string::npos ? std::string() : run.out.substr(at + 6, 64);
    }

    tool_runner::RunResult verify(const std::vector<std::string> &args) const {
        return tool_runner::run(QUORVEX_VERIFY_BINARY, args, {dir_.path(), {}, {}});
    }

  private:
    tool_runner::TempDir dir_;
    Bytes key_;
};

// "name verdict" per check, and the overall result first, from a JSON report, read by Python's
// json module so that the report is proven to be valid JSON. The script also holds the report to
// its own consistency: passed exactly for an accepted result, warnings exactly the checks that
// warned.
inline std::vector<std::string> verdicts_from_json(const Workspace &space,
                                                   const std::string &json) {
    tool_runner::write_text(space.file("report.json"), json);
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
        tool_runner::run("/usr/bin/python3", {"-c", script, space.file("report.json")},
                         {space.dir().path(), {}, {}});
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
