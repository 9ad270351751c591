// quorvex-keys devices: a test fleet's or a factory's device keys and the manifest that
// quorvex-batch takes for them.
#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <entropy/random_source.h>
#include <image/device_name.h>

#include "keys/command_options.h"
#include "keys/commands.h"
#include "keys/exit_codes.h"
#include "keys/fleet_manifest.h"

namespace keys {

namespace {

constexpr size_t kNameDigits = 5;

// PREFIX-00001 and on: five digits, or as many as count has past 99999, the same for every
// device of the run so that the names sort in the order the keys were made.
std::string device_name(const std::string &prefix, int number, int count) {
    const size_t width = std::max(kNameDigits, std::to_string(count).size());
    const std::string digits = std::to_string(number);
    return prefix + "-" + std::string(width - digits.size(), '0') + digits;
}

// The folder, made when missing with mode 0700 (it holds secrets), its parents as mkdir -p would.
int make_folder(const std::string &folder, std::string &error) {
    const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
    std::error_code ignored;  // mkdir below tells what went wrong
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    if (mkdir(folder.c_str(), 0700) == 0) return kDone;
    struct stat st;
    if (errno == EEXIST && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kDone;
    error = "cannot make the folder " + fileio::shown_path(folder) + ": " +
            (errno == EEXIST ? "something else is there" : text::errno_text(errno));
    return kFileOrToken;
}

}  // namespace

int run_devices(int argc, const char *const *argv) {
    CommandOptions command(
        "devices", "",
        "COUNT new device firmware keys, DIR/PREFIX-00001.key and on (a sixth digit and more "
        "past 99999, for every name of the run), each mode 0600 and drawn from the system's "
        "random source, and DIR/manifest.csv (device,public_key) for quorvex-batch, written "
        "last. Refuses to replace any of these files.");
    cmdline::parser &parser = command.parser();
    parser.add_option<int>("count", 'n', "how many devices, 1 or more", true, 0,
                           cmdline::make_range_reader(1, INT_MAX));
    parser.add_option<std::string>("prefix", 'p', "the devices' name before -NNNNN", false,
                                   "device");
    parser.add_option<std::string>("output", 'o', "the folder for the keys and the manifest", true,
                                   "");
    const int parsed = command.parse(argc, argv);
    if (parsed >= 0) return parsed;

    const int count = parser.value_of<int>("count");
    const std::string &prefix = parser.value_of<std::string>("prefix");
    const std::string &folder = parser.value_of<std::string>("output");
    std::string problem;
    // The last name is the longest.
    if (!image_format::device_name_allowed(device_name(prefix, count, count), problem))
        return fail(kCommandLine, "--prefix " + text::quoted(prefix) + ": " + problem);

    std::string error;
    if (make_folder(folder, error) != kDone) return fail(kFileOrToken, error);
    const std::string manifest_path = folder + "/manifest.csv";
    // Every name checked before the first key is made: a device key replaced is a device lost.
    const auto key_path = [&](int number) {
        return folder + "/" + device_name(prefix, number, count) + ".key";
    };
    if (refuse_existing(manifest_path, error) != kDone) return fail(kFileOrToken, error);
    for (int i = 1; i <= count; ++i)
        if (refuse_existing(key_path(i), error) != kDone) return fail(kFileOrToken, error);

    FleetManifest manifest;
    entropy::ScalarSource source;
    for (int i = 1; i <= count; ++i) {
        Scalar key;
        if (!source.draw(key.bytes, error)) return fail(kFileOrToken, error);
        if (!manifest.add(device_name(prefix, i, count), key))
            return fail(kFileOrToken, "out of memory");
        const int saved = save_output(key_path(i), key.bytes, kScalarBytes, true, error);
        if (saved != kDone) return fail(saved, error);
    }
    if (manifest.save(manifest_path, error) != kDone) return fail(kFileOrToken, error);
    std::cout << count << " device keys and " << text::escaped(manifest_path) << "\n";
    return kDone;
}

}  // namespace keys
