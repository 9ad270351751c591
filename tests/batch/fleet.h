// A fleet for the end-to-end runs of quorvex-batch: generated device key pairs, a plain
// firmware, manifests written from them, and the run of the built tool in the fleet's folder.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <nlohmann/json.hpp>

#include <image/image_format.h>

#include "ecies_reference.h"
#include "firmware_kit.h"
#include "hex_text.h"
#include "tool_runner.h"
#include "workspace.h"

namespace fleet {

using tool_runner::Bytes;

const std::string kSignKey = std::string(QUORVEX_TEST_DATA) + "/test_only_rsa2048_pkcs1.der";
constexpr uint16_t kProductId = 7;
constexpr uint32_t kImageAddr = DEFAULT_LOAD_ADDR;  // counter base 0

struct Device {
    std::string name;
    Bytes scalar;            // little-endian, as the firmware key files hold it
    std::string public_hex;  // SEC1 uncompressed, as the manifest gives it
    std::string key_file;    // the scalar's file, relative to the fleet's folder
};

inline Bytes sha256(const Bytes &data) {
    Bytes digest(32);
    mbedtls_sha256_ret(data.data(), data.size(), digest.data(), 0);
    return digest;
}

using hex_text::to_hex;

// Device i's key pair, the same in every run: a scalar from a digest, kept below the order.
inline Device make_device(size_t i) {
    Device device;
    device.name = "dev-" + std::to_string(i);
    const std::string seed = "fleet device " + std::to_string(i);
    device.scalar = sha256(Bytes(seed.begin(), seed.end()));
    device.scalar[31] &= 0x7f;
    uint8_t x[32], y[32];
    quorvex_test::public_point(device.scalar.data(), x, y);
    uint8_t sec1[65];
    sec1[0] = 0x04;
    for (int k = 0; k < 32; ++k) {
        sec1[1 + k] = x[31 - k];
        sec1[33 + k] = y[31 - k];
    }
    device.public_hex = to_hex(sec1, sizeof sec1);
    device.key_file = "keys/" + device.name + ".key";
    return device;
}

// One parsed report line, as far as the tests look at it.
struct Line {
    std::string device, status, image, sha256, record_sha256, error;
    uint64_t bytes = 0;
};

class Fleet : public workspace::Workspace {
  public:
    explicit Fleet(size_t count, uint32_t body_length = 256) {
        for (size_t i = 0; i < count; ++i) {
            devices.push_back(make_device(i));
            write(devices.back().key_file, devices.back().scalar);
        }
        plain = firmware_kit::stepped_bytes(body_length, 29, 5);
        const Bytes firmware = firmware_kit::plain_firmware(
            plain, firmware_kit::info_header(kImageAddr, Bytes(INFO_HEADER_BYTES, 0x33)));
        write("fw.bin", firmware);
        firmware_sha256 = sha256(firmware);
    }

    // A manifest of every device: by public point, or by key file where by_file says so.
    std::string manifest(const std::string &name, bool (*by_file)(size_t) = nullptr) const {
        std::string text = "device,public_key,firmware_key\n";
        for (size_t i = 0; i < devices.size(); ++i) {
            const bool file = by_file != nullptr && by_file(i);
            text += devices[i].name + "," + (file ? "" : devices[i].public_hex) + "," +
                    (file ? devices[i].key_file : "") + "\n";
        }
        write_text(name, text);
        return file(name);
    }

    using workspace::Workspace::run;
    // quorvex-batch in the fleet's folder, images into out/ unless the arguments say otherwise.
    tool_runner::RunResult run(const std::vector<std::string> &extra,
                               const std::string &manifest_name = "manifest.csv") const {
        return run(QUORVEX_BATCH_BINARY, arguments(extra, manifest_name));
    }
    // The fleet's inputs as options, each left out where extra gives that option itself (the tool
    // refuses an option given twice).
    std::vector<std::string> arguments(const std::vector<std::string> &extra,
                                       const std::string &manifest_name = "manifest.csv") const {
        const struct {
            const char *letter, *name;
            std::string value;
        } defaults[] = {{"-m", "--manifest", manifest_name},
                        {"-f", "--ori_firmware", "fw.bin"},
                        {"-s", "--signature_key", kSignKey},
                        {"-i", "--product_id", std::to_string(kProductId)},
                        {"-o", "--out_dir", "out"}};
        std::vector<std::string> args;
        for (const auto &option : defaults) {
            bool given = false;
            for (const std::string &a : extra) {
                given = given || a == option.letter || a == option.name ||
                        a.rfind(std::string(option.name) + "=", 0) == 0;
            }
            if (!given) args.insert(args.end(), {option.letter, option.value});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    tool_runner::RunOptions options() const {
        tool_runner::RunOptions run_options;
        run_options.working_dir = path();
        return run_options;
    }

    // Every complete line of a report that parses as an object; a test-side reading with the
    // same JSON library the tool uses, independent of its own report reader.
    std::vector<Line> report(const std::string &name = "out/report.jsonl") const {
        std::vector<Line> lines;
        std::ifstream in(file(name), std::ios::binary);
        std::string text;
        while (std::getline(in, text)) {
            if (in.eof()) break;  // no line feed: a torn last line
            const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
            if (!object.is_object()) continue;
            Line line;
            line.device = object.value("device", "");
            line.status = object.value("status", "");
            line.image = object.value("image", "");
            line.sha256 = object.value("sha256", "");
            line.record_sha256 = object.value("record_sha256", "");
            line.error = object.value("error", "");
            line.bytes = object.value("bytes", uint64_t{0});
            lines.push_back(line);
        }
        return lines;
    }

    // The report with one field of the device's lines set to value, as a hand would edit it.
    void edit_report(const std::string &device, const std::string &field,
                     const nlohmann::json &value, const std::string &name = "out/report.jsonl") {
        std::istringstream lines(tool_runner::read_text(file(name)));
        std::string edited;
        for (std::string line; std::getline(lines, line);) {
            nlohmann::json object = nlohmann::json::parse(line);
            if (object["device"] == device) object[field] = value;
            edited += object.dump() + "\n";
        }
        write_text(name, edited);
    }

    std::vector<Device> devices;
    Bytes plain;  // the firmware body
    Bytes firmware_sha256;
};

}  // namespace fleet
