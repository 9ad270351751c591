#include "batch_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <fileio/file_io.h>
#include <fileio/outside_text.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <glog/logging.h>

#include <bytes/wipe.h>
#include <cipher/building_blocks.h>
#include <image/signed_data.h>
#include <packager/length_binding.h>

#include "batch/row_check.h"
#include "device_key.h"

namespace batch {

Leftovers find_leftovers(const std::string &out_dir) {
    Leftovers leftovers;
    DIR *dir = opendir(out_dir.c_str());
    if (dir == nullptr) return leftovers;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The saver tells which image a name is the temporary of.
        const std::optional<std::string> image = fileio::temporary_target(name);
        if (image) leftovers[*image].push_back(name);
    }
    closedir(dir);
    return leftovers;
}

void ResultRecorder::failed(const ManifestRow &row, const std::string &reason) {
    progress_.above([&reason] { LOG(ERROR) << reason; });
    ReportEntry entry;
    entry.device = row.device;
    entry.status = DeviceStatus::failed;
    entry.error = reason;
    append(entry);
    progress_.count_failed();
}

void ResultRecorder::engine_failed(const ManifestRow &row, const std::string &reason) {
    failed(row, reason);
    if (engine_failures_in_a_row_.fetch_add(1) + 1 >= kEngineFailuresToStop) {
        stop_run(std::to_string(kEngineFailuresToStop) +
                 " images in a row failed in the engine, the last: " + reason);
    }
}

void ResultRecorder::stop_run(const std::string &reason) {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (run_stopped_.load()) return;
    stop_reason_ = reason;
    run_stopped_.store(true);
}

std::string ResultRecorder::stop_reason() const {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    return stop_reason_;
}

void ResultRecorder::ok(const std::string &line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ += line;
    }
    progress_.count_done();
}

void ResultRecorder::write_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_locked(held_);
    held_.clear();
}

void ResultRecorder::append(const ReportEntry &entry) {
    const std::string line = report_line(entry);
    std::lock_guard<std::mutex> lock(mutex_);
    write_locked(line);
}

void ResultRecorder::write_locked(const std::string &lines) {
    if (lines.empty() || broken_ || closed_) return;
    std::string reason;
    if (!report_.append(lines, reason)) {
        broken_reason_ = reason;
        broken_ = true;
    }
}

void ResultRecorder::close_for_exit() {
    // Held until the process ends: no line starts after this one.
    mutex_.lock();
    closed_ = true;
}

Worker::Worker(const SharedInputs &shared, ResultRecorder &results, SaveCommitter &committer)
    : shared_(shared),
      results_(results),
      committer_(committer),
      // The run's engine signs and multiplies; Nettle proves every point and mbedTLS checks
      // every signature before its image is saved. The run has shown the key record's values
      // once already.
      builder_(packager::ImageBuilder::create(shared.signing_key, *shared.engine, false)),
      random_source_([this] { return stopping(); }),
      output_(static_cast<size_t>(shared.plain.body_len) + packager::kOutputSlack) {
    if (!builder_) throw std::runtime_error(packager::kSigningKeyRefused);
    builder_->set_stopping([this] { return stopping(); });
    std::copy(shared.header_start.begin(), shared.header_start.end(), secure_header_.begin());
}

void Worker::run(WorkQueue<ManifestRow> &queue) {
    ManifestRow row;
    while (queue.pop(row)) {
        if (stopping()) {
            // The rows queued are not made, and the reader, waiting for room the workers no
            // longer make, must learn that the run stops.
            queue.abandon();
            break;
        }
        package(row);
        // What one image needed and the next must not reuse.
        device_.wipe();
        bytes::wipe(random_);
    }
}

// A packager error for this row, with the row named the way the row checks name it.
std::string Worker::reason(const ManifestRow &row, const std::string &what) const {
    return row_label(row) + ": device " + row.device + ": " + what;
}

namespace {

// Whether the file found at the image's path may be replaced: false with why not. Only a regular
// file of the batch's own is replaced: a link would send the image out of the folder, a FIFO or a
// device would be written in place, and an input or the report would be destroyed. Runs on the
// committer's thread too, so it reads only what no one changes during the run.
bool may_replace(const ProtectedInputs &inputs, const struct stat &st, std::string &why) {
    if (S_ISLNK(st.st_mode)) {
        why = "is a symbolic link, refusing to follow it";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file, refusing to replace it";
        return false;
    }
    const std::string input = inputs.find(st.st_dev, st.st_ino);
    if (!input.empty()) {
        why = "is " + input + ", refusing to overwrite it";
        return false;
    }
    return true;
}

}  // namespace

void Worker::remove_leftovers(const std::string &image_name) const {
    const auto leftover = shared_.leftovers.find(image_name);
    if (leftover == shared_.leftovers.end()) return;
    for (const std::string &name : leftover->second) {
        const std::string path = shared_.out_dir + "/" + name;
        struct stat st;
        // Only a regular file of ours: the name alone could be anyone's.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
            unlink(path.c_str());
    }
}

// --resume keeps the image only when its last ok line was made from exactly this release for
// this device key, the file in place is still the one that line recorded, and its header says
// the same: its information header (so its counter base), product id and signer record.
bool Worker::already_done(const ManifestRow &row, const std::string &image,
                          const ReleaseBinding &release) {
    const std::optional<OkImage> recorded = shared_.index.ok_image(row.device);
    if (!recorded) return false;
    std::string why;
    if (recorded->bound && recorded->release == release_digest(release) &&
        read_image(image, in_place_, why)) {
        Sha256 digest{};
        sha256_digest_with(shared_.engine->sha256, in_place_.data(), in_place_.size(),
                           digest.data());
        if (digest == recorded->image_sha256) {
            if (made_by_release(in_place_, shared_.release_image, why)) return true;
            LOG(INFO) << reason(row, "made again: " + why);
        }
    }
    results_.remade();
    return false;
}

void Worker::package(const ManifestRow &row) {
    const firmwareCipher_engine_ops &engine = *shared_.engine;
    DeviceKey key;
    std::string problem;
    if (!check_row(row, engine, key, problem)) return results_.failed(row, problem);

    const std::string image_name = row.device + ".bin";
    const std::string image =
        (std::filesystem::path(shared_.out_dir) / image_name).lexically_normal().string();
    remove_leftovers(image_name);

    ReleaseBinding release = shared_.release;
    std::string why;
    switch (device_.load(row, key, engine, release.device_key_sha256, why)) {
        case DeviceTarget::Loaded::ok:
            break;
        case DeviceTarget::Loaded::refused:
            return results_.failed(row, reason(row, why));
        case DeviceTarget::Loaded::engine_failed:
            return results_.engine_failed(row, reason(row, why));
    }
    if (shared_.resume && already_done(row, image, release)) return results_.skipped();

    // A stop discards the image under way: no line, so that --resume makes it.
    if (stopping()) return;
    // A random source that fails is no fault of this row's: the run stops, and the device is
    // made by the next run.
    if (!random_source_.draw(random_.data(), why)) {
        if (!stopping()) results_.stop_run(why);
        return;
    }
    Sha256 image_sha256{};
    const packager::BuildResult built =
        builder_->build(shared_.plain, device_.recipient(), random_.data(), output_.data(),
                        secure_header_.data(), &image_sha256);
    // A stop during a token's retries discards the image, as any stop does.
    if (built.status == packager::BuildStatus::stopped) return;
    if (built.status != packager::BuildStatus::built) {
        if (built.status == packager::BuildStatus::encryption_failed)
            LOG(INFO) << "error code: " << built.code;
        std::string text = packager::build_failure_text(built);
        const std::string details = packager::build_failure_details(built);
        if (!details.empty()) text += " (" + details + ")";
        // A token gone for good stops the run: no other image could be signed either.
        if (built.status == packager::BuildStatus::token_unavailable)
            return results_.stop_run("the token is unavailable: " + details);
        if (packager::is_engine_failure(built))
            return results_.engine_failed(row, reason(row, text));
        return results_.failed(row, reason(row, text));
    }
    results_.engine_worked();
    // The console would repeat it for every image: it goes to the log only.
    const std::string warning = packager::length_binding_warning(shared_.plain.data, output_.data(),
                                                                 shared_.plain.body_len);
    if (!warning.empty()) LOG(INFO) << warning;
    if (stopping()) return;
    const std::string shown = fileio::escaped(image);
    const std::vector<fileio::Piece> pieces = {{output_.data(), shared_.plain.body_len},
                                               {secure_header_.data(), secure_header_.size()}};
    ReportEntry entry;
    entry.device = row.device;
    entry.status = DeviceStatus::ok;
    entry.image = image;
    entry.bytes = shared_.plain.body_len + secure_header_.size();
    entry.sha256 = image_sha256;  // of the bytes the saver writes
    entry.release = release;
    entry.signed_tail.assign(output_.data() + shared_.plain.body_len,
                             output_.data() + image_format::word_end(shared_.plain.body_len));

    // Whatever holds the image's path when it is named is checked then; a link is replaced,
    // never followed.
    auto obstacle = std::make_shared<std::string>();
    const fileio::StagedSave::MayReplace replaceable = [&inputs = shared_.protected_files,
                                                        obstacle](const struct stat &found) {
        return may_replace(inputs, found, *obstacle);
    };
    const auto failure = [shown, obstacle](const fileio::SaveResult &result) {
        if (result.status == fileio::SaveStatus::refused) return shown + " " + *obstacle;
        return fileio::save_failure(shown, result);
    };
    auto staged = std::make_unique<fileio::StagedSave>();
    const fileio::SaveResult written =
        staged->stage_checked(image, pieces, packager::kSecureImageMode, replaceable);
    if (written.status != fileio::SaveStatus::saved)
        return results_.failed(row, reason(row, failure(written)));
    // The report line follows once the image is on disk and in place.
    const std::string failure_prefix = reason(row, "");
    ResultRecorder &results = results_;
    // The line is made here, on the worker's CPU, not on the one committer's.
    committer_.submit(std::move(staged), [&results, row, line = report_line(entry), failure_prefix,
                                          failure](const fileio::SaveResult &saved) {
        if (saved.status == fileio::SaveStatus::saved) return results.ok(line);
        results.failed(row, failure_prefix + failure(saved));
    });
}

}  // namespace batch
