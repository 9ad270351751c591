// quorvex-keys manifest: the manifest quorvex-batch takes, for device keys that exist already
// (a factory's, or a fleet whose manifest was lost), with the same rows devices writes.
#include <fileio/file_io.h>
#include <text/errno_text.h>
#include <text/escape.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <image/device_name.h>

#include "keys/command_options.h"
#include "keys/commands.h"
#include "keys/exit_codes.h"
#include "keys/fleet_manifest.h"

namespace keys {

namespace {

const std::string kKeySuffix = ".key";

// The strict size test passes over a file named just ".key", which would leave an empty device
// name, and keeps the subtraction below from wrapping: "a.key" has 5 characters against 4 and
// passes.
bool ends_with_key_suffix(const std::string &name) {
    return name.size() > kKeySuffix.size() &&
           name.compare(name.size() - kKeySuffix.size(), kKeySuffix.size(), kKeySuffix) == 0;
}

// The names of the folder's *.key entries, sorted (byte order, so devices' numbered names come
// in their order): kDone, or kFileOrToken when the folder cannot be listed.
int key_file_names(const std::string &folder, std::vector<std::string> &names, std::string &error) {
    std::error_code failed;
    // Opening and stepping both report through the error code, so a folder that cannot be read
    // ends in a message here and not in an exception.
    std::filesystem::directory_iterator entry(folder, failed);
    for (; !failed && entry != std::filesystem::directory_iterator(); entry.increment(failed)) {
        const std::string name = entry->path().filename().string();
        if (ends_with_key_suffix(name)) names.push_back(name);
    }
    // An error in mid-listing also ends the loop, so this test keeps a partly read folder from
    // passing as a complete one. The names gathered so far may remain in the vector; the caller
    // drops them.
    if (failed) {
        error = "cannot list the folder " + fileio::shown_path(folder) + ": " +
                text::errno_text(failed.value());
        return kFileOrToken;
    }
    // A directory_iterator gives entries in no set order, so without the sort the rows could
    // differ between runs over the same folder.
    std::sort(names.begin(), names.end());
    return kDone;
}

}  // namespace

int run_manifest(int argc, const char *const *argv) {
    CommandOptions command(
        "manifest", "DIR",
        "The manifest (device,public_key) for quorvex-batch of the firmware keys in DIR: one row "
        "for each NAME.key, NAME its device, in the order of the names. Every key is checked "
        "before the manifest is written; one that is not a 32-byte P-256 scalar, or whose name "
        "cannot be a device's, is refused by its file name.");
    command.parser().add_option<std::string>("output", 'o', "the manifest to write", true, "");
    const int parsed = command.parse(argc, argv);
    // A negative result means carry on; zero or more is the exit code to return at once.
    if (parsed >= 0) return parsed;
    const std::string &folder = command.operand(0);
    const std::string &output = command.parser().value_of<std::string>("output");

    std::string error;
    std::vector<std::string> names;
    if (key_file_names(folder, names, error) != kDone) return fail(kFileOrToken, error);
    if (names.empty())
        return fail(kFileOrToken, "the folder " + fileio::shown_path(folder) +
                                      " holds no firmware key (NAME.key)");
    std::vector<std::string> paths;
    for (const std::string &name : names) paths.push_back(folder + "/" + name);
    // The output may be named inside the same folder, so it is held against every key path before
    // any key is read or anything is written.
    if (refuse_output_over_inputs(output, paths, error) != kDone) return fail(kFileOrToken, error);

    // Rows gather in memory and are saved after the loop, so a refusal at the last key leaves the
    // output as untouched as one at the first.
    FleetManifest manifest;
    for (size_t i = 0; i < names.size(); ++i) {
        // "pump-07.key" has 11 characters, so 11 - 4 = 7 are kept: "pump-07". key_file_names let
        // through just names longer than the suffix, so at least one character is left.
        const std::string device = names[i].substr(0, names[i].size() - kKeySuffix.size());
        std::string why;
        if (!image_format::device_name_allowed(device, why))
            return fail(kKeyRefused, "the key file " + fileio::shown_path(paths[i]) +
                                         " does not name a device: " + why);
        Scalar key;
        // The reader's own code becomes the exit code, so the kind of failure it found is kept.
        const int read = read_firmware_key(paths[i], key, error);
        if (read != kDone) return fail(read, error);
        if (!manifest.add(device, key)) return fail(kFileOrToken, "out of memory");
    }
    if (manifest.save(output, error) != kDone) return fail(kFileOrToken, error);
    std::cout << manifest.rows() << " devices in " << text::escaped(output) << "\n";
    return kDone;
}

}  // namespace keys
