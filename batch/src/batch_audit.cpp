#include "batch_audit.h"

#include <dirent.h>
#include <fcntl.h>
#include <fileio/descriptor.h>
#include <fileio/errno_text.h>
#include <fileio/outside_text.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "batch/row_check.h"
#include "device_key.h"

namespace batch {

namespace {

bool all_digits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Reads the report at path into index; a link or anything but a regular file is refused.
bool read_report(const std::string &path, ReportIndex &index, std::string &reason) {
    const std::string name = "the report " + fileio::quoted(path, 256);
    const fileio::Descriptor report(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!report.valid()) {
        reason = "cannot open " + name + ": " + fileio::errno_text(errno);
        return false;
    }
    struct stat st;
    if (fstat(report.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = name + " is not a regular file";
        return false;
    }
    if (!index.read(report.get(), reason)) {
        reason = name + ": " + reason;
        return false;
    }
    return true;
}

}  // namespace

bool is_report_name(const std::string &name) {
    if (name == "report.jsonl") return true;
    const std::string prefix = "report-";
    const std::string suffix = ".jsonl";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix))
        return false;
    const std::string middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const size_t of = middle.find("-of-");
    return of != std::string::npos && all_digits(middle.substr(0, of)) &&
           all_digits(middle.substr(of + 4));
}

Auditor::Auditor(const ReleaseBinding &release, std::string out_dir)
    : release_(release), out_dir_(std::move(out_dir)) {}

bool Auditor::read_reports(const std::string &extra, std::string &reason) {
    std::set<std::string> paths;  // sorted, and -r naming a folder's own report reads it once
    if (DIR *dir = opendir(out_dir_.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            if (is_report_name(entry->d_name)) paths.insert(out_dir_ + "/" + entry->d_name);
        }
        closedir(dir);
    } else if (errno != ENOENT) {
        reason = "out_dir " + fileio::quoted(out_dir_, 256) + ": " + fileio::errno_text(errno);
        return false;
    }
    std::set<std::pair<dev_t, ino_t>> seen;
    if (!extra.empty()) paths.insert(extra);
    for (const std::string &path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
        reports_.emplace_back();
        if (!read_report(path, reports_.back(), reason)) return false;
    }
    return true;
}

void Auditor::report(const char *state, const std::string &device, const std::string &why) {
    std::cout << state << " " << fileio::escaped(device);
    if (!why.empty()) std::cout << ": " << why;
    std::cout << "\n";
}

void Auditor::audit(const ManifestRow &row) {
    ++counts_.devices;
    DeviceKey key;
    std::string why;
    ReleaseBinding release = release_;
    if (check_row(row, key, why) && !device_.load(row, key, release.device_key_sha256, why))
        why = row_label(row) + ": " + why;
    device_.wipe();
    if (!why.empty()) {
        ++counts_.failed;
        return report("failed", row.device, why);
    }
    const Sha256 wanted = release_digest(release);
    const std::string image =
        (std::filesystem::path(out_dir_) / (row.device + ".bin")).lexically_normal().string();
    bool any_line = false;
    bool failed = false;
    bool other_release = false;
    std::optional<Sha256> in_place;
    bool read_image = false;
    for (const ReportIndex &index : reports_) {
        if (index.failed(row.device)) {
            any_line = failed = true;
            continue;
        }
        const std::optional<OkImage> ok = index.ok_image(row.device);
        if (!ok) continue;
        any_line = true;
        if (!ok->bound || ok->release != wanted) {
            other_release = true;
            continue;
        }
        if (!read_image) {
            in_place = file_sha256(image);
            read_image = true;
        }
        if (in_place == ok->image_sha256) {
            ++counts_.complete;
            return;
        }
    }
    if (!any_line) {
        ++counts_.missing;
        return report("missing", row.device, "");
    }
    if (read_image) {
        ++counts_.stale;
        return report("stale", row.device,
                      in_place ? "the image in place is not the one its ok line records"
                               : "its image is missing or unreadable");
    }
    if (other_release) {
        ++counts_.stale;
        return report("stale", row.device, "its last ok line was made from another release");
    }
    (void)failed;
    ++counts_.failed;
    report("failed", row.device, "its last report line says failed");
}

}  // namespace batch
