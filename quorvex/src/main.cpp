// quorvex's packaging run: one command line, one secure firmware image. Its lines are logged
// from this file so that glog names them "main.cpp"; FirmwarePackager's come from quorvex.cpp.
#include <fileio/same_file.h>
#include <text/errno_text.h>
#include <text/escape.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include <quorvex/firmware_packager.h>
#include <token/token_key.h>

#include "quorvex/packaging_run.h"

namespace {

bool path_exists(const std::string &path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Makes sure the directory part of path exists. False (after logging) when it cannot be created.
bool ensure_parent_directory(const std::string &path, const char *missing_message) {
    const std::string directory = std::filesystem::path(path).parent_path().string();
    if (directory.empty() || path_exists(directory)) return true;
    LOG(INFO) << missing_message << text::escaped(directory);
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory, error)) {
        LOG(ERROR) << "creating path : " << text::escaped(directory) << "failed!";
        if (error) LOG(INFO) << "cause: " << text::errno_text(error.value());
        return false;
    }
    return true;
}

// Refuses (after logging) an output that is the same file as an input or as the other output:
// saving it would destroy that file, or leave the secret random numbers under the image's name.
bool outputs_are_separate(const cmdline::parser &options) {
    // The outputs first, so that each output is checked against everything after it.
    std::vector<std::pair<const char *, std::string>> files;
    for (const char *name : {"output", "random_output", "rand_number", "firmware_key",
                             "signature_key", "signature_pub_key", "ori_firmware"}) {
        if (!options.is_given(name)) continue;
        const std::string &value = options.value_of<std::string>(name);
        // A key on a token is no file to overwrite, and its URI may carry a PIN.
        if (!token::is_pkcs11_uri(value)) files.push_back({name, value});
    }
    const size_t outputs = options.is_given("random_output") ? 2 : 1;
    for (size_t i = 0; i < outputs; ++i) {
        for (size_t j = i + 1; j < files.size(); ++j) {
            if (fileio::same_file(files[i].second, files[j].second)) {
                LOG(ERROR) << files[i].first << " " << text::escaped(files[i].second)
                           << " is the same file as " << files[j].first << " "
                           << text::escaped(files[j].second) << ", refusing to overwrite it!";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int run_packaging(const cmdline::parser &options) {
    auto text = [&options](const char *name) -> const std::string & {
        return options.value_of<std::string>(name);
    };

    FirmwarePackager packager;

    if (!packager.SetProductId(static_cast<uint32_t>(options.value_of<int>("product_id")))) {
        LOG(ERROR) << "product_id is wrong!";
        return kRefused;
    }

    if (options.is_given("rand_number")) {
        if (!path_exists(text("rand_number"))) {
            LOG(ERROR) << "rand_number file not exist!";
            return kRefused;
        }
        if (!packager.LoadRandNumber(text("rand_number"))) {
            LOG(ERROR) << "Load rand_number failed!";
            return kLoadFailed;
        }
    }

    if (!path_exists(text("firmware_key"))) {
        LOG(ERROR) << "firmware_key file not exist!";
        return kRefused;
    }
    if (!packager.LoadFirmwareKey(text("firmware_key"))) {
        LOG(ERROR) << "LoadFirmwareKey failed!";
        return kLoadFailed;
    }

    // A pkcs11: URI names a key on a token, not a file; the packager opens it.
    const bool key_on_token = token::is_pkcs11_uri(text("signature_key"));
    if ((!key_on_token && !path_exists(text("signature_key"))) ||
        !path_exists(text("signature_pub_key"))) {
        LOG(ERROR) << "signature_key file not exist!";
        return kRefused;
    }
    if (!packager.LoadSignatureKeyPair(text("signature_key"), text("signature_pub_key"))) {
        LOG(ERROR) << "LoadSignatureKeyPair failed!";
        return kLoadFailed;
    }

    if (!path_exists(text("ori_firmware"))) {
        LOG(ERROR) << "ori_firmware file not exist!";
        return kRefused;
    }
    if (!packager.LoadFirmware(text("ori_firmware"))) {
        LOG(ERROR) << "ori_firmware file wrong format!";
        return kRefused;
    }

    // Every input has been found by now, and nothing has been written yet.
    if (!outputs_are_separate(options)) return kRefused;

    if (!ensure_parent_directory(text("output"), "output path not exist, creating path: "))
        return kRefused;

    if (options.is_given("base_addr") && !packager.ParseBaseAddr(text("base_addr"))) {
        LOG(ERROR) << "failed to parse base addr!" << text::escaped(text("base_addr"));
        return kRefused;
    }

    if (!packager.EncryptAndSign()) {
        LOG(ERROR) << "EncryptAndSign failed!";
        return kRefused;
    }

    if (!packager.SaveSecureFirmwareAs(text("output"))) {
        LOG(ERROR) << "SaveSecureFirmwareAs failed!";
        return kRefused;
    }

    if (options.is_given("random_output")) {
        if (!ensure_parent_directory(text("random_output"),
                                     "random output path not exist, creating path: "))
            return kRefused;
        if (!packager.SaveRandomAs(text("random_output"))) {
            LOG(ERROR) << "SaveRandomAs failed!";
            return kRefused;
        }
    }
    return 0;
}
