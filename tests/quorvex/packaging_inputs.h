// A working directory with a valid set of inputs for the quorvex binary, and helpers to run it
// there and to read what it logged and wrote.
#ifndef QUORVEX_TESTS_FRONT_END_PACKAGING_INPUTS_H
#define QUORVEX_TESTS_FRONT_END_PACKAGING_INPUTS_H

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <image/image_format.h>

#include "firmware_kit.h"
#include "tool_runner.h"
#include "workspace.h"

namespace packaging_inputs {

using tool_runner::Bytes;

const std::string kData = QUORVEX_TEST_DATA;
const std::string kSignKey = kData + "/test_only_rsa2048_pkcs1.der";
const std::string kSignPubKey = kData + "/test_only_rsa2048_pub.pem";

// A valid P-256 private scalar (little-endian), for tests only.
inline Bytes test_firmware_key() {
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x11 * (i % 15) + 1);
    return key;
}

// The body and the information header of fw.bin: the header's other bytes 0x60, 0x61, ...
inline Bytes body_bytes(uint32_t length) { return firmware_kit::varied_bytes(length); }

inline Bytes info_header(uint32_t image_addr) {
    return firmware_kit::info_header(image_addr,
                                     firmware_kit::stepped_bytes(INFO_HEADER_BYTES, 1, 0x60));
}

inline Bytes plain_firmware(uint32_t body_length, uint32_t image_addr = DEFAULT_LOAD_ADDR) {
    return firmware_kit::plain_firmware(body_bytes(body_length), info_header(image_addr));
}

// A workspace holding key.bin (the firmware key) and fw.bin (a plain firmware), to run quorvex in.
class PackagingWorkspace : public workspace::Workspace {
  public:
    explicit PackagingWorkspace(uint32_t body_length = 256, uint32_t image_addr = 0x01000000) {
        write("key.bin", test_firmware_key());
        write("fw.bin", plain_firmware(body_length, image_addr));
    }

    // The arguments of a valid run writing out.bin; extra ones are appended.
    static std::vector<std::string> args(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> a = {"--firmware_key",
                                      "key.bin",
                                      "--signature_key",
                                      kSignKey,
                                      "--signature_pub_key",
                                      kSignPubKey,
                                      "--ori_firmware",
                                      "fw.bin",
                                      "--output",
                                      "out.bin",
                                      "--product_id",
                                      "4660"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // arguments with the value of one option replaced.
    static std::vector<std::string> with(std::vector<std::string> arguments,
                                         const std::string &option, const std::string &value) {
        for (size_t i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == option) arguments[i + 1] = value;
        return arguments;
    }

    // args with the value of one option replaced.
    static std::vector<std::string> args_with(const std::string &option, const std::string &value) {
        return with(args(), option, value);
    }

    using workspace::Workspace::run;
    // quorvex with arguments.
    tool_runner::RunResult run(const std::vector<std::string> &arguments,
                               tool_runner::RunOptions options = {}) const {
        return run(QUORVEX_BINARY, arguments, std::move(options));
    }
};

// The logged lines of one severity file as "<source file>] <message>"; lines whose prefix is
// not glog's (severity, mmdd hh:mm:ss.uuuuuu, thread id, file:line) are left out.
inline std::vector<std::string> logged(const tool_runner::fs::path &dir,
                                       const std::string &severity) {
    std::vector<std::string> lines;
    std::istringstream text(tool_runner::read_log(dir, severity));
    std::string line;
    tool_runner::LogLine parsed;
    while (std::getline(text, line))
        if (tool_runner::parse_log_line(line, parsed))
            lines.push_back(parsed.file + "] " + parsed.message);
    return lines;
}

}  // namespace packaging_inputs

#endif
