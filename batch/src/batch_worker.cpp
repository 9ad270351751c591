#include "batch_worker.h"

#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "signature_file.h"

namespace batch {

Worker::Worker(const SharedInputs &shared, ResultRecorder &results, SaveCommitter &committer)
    : shared_(shared),
      results_(results),
      committer_(committer),
      // The run's engine signs and multiplies; Nettle proves every point and mbedTLS checks
      // every signature before its image is saved. The run has shown the key record's values
      // once already.
      builder_(!shared.public_signer ? packager::ImageBuilder::create(
                                           shared.signing_key, *shared.engine, false, &refusal_)
                                     : packager::ImageBuilder::create_unsigned(
                                           shared.signer, *shared.engine, false, &refusal_)),
      random_source_([this] { return stopping(); }),
      output_(static_cast<size_t>(shared.plain.body_len) + packager::kOutputSlack) {
    // The run built the first of these builders from the same key: only memory can fail here.
    if (!builder_) throw std::runtime_error("a worker's signing key refused: " + refusal_);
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
        switch (shared_.step) {
            case Step::make:
                package(row);
                break;
            case Step::prepare:
                prepare(row);
                break;
            case Step::finish:
                finish(row);
                break;
        }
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
    const std::optional<std::string> input = inputs.find(st.st_dev, st.st_ino);
    if (input) {
        why = "is " + *input + ", refusing to overwrite it";
        return false;
    }
    return true;
}

}  // namespace

void Worker::remove_leftovers(const std::string &image_name) const {
    if (shared_.check) return;
    const auto leftover = shared_.leftovers.find(image_name);
    if (leftover == shared_.leftovers.end()) return;
    for (const std::string &name : leftover->second) {
        const std::string path = shared_.out_dir + "/" + name;
        struct stat st;
        // Only a regular file of ours: the name alone could be anyone's.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            unlink(path.c_str()) != 0 && errno != ENOENT)
            results_.warning("cannot remove the temporary " + text::escaped(path) +
                             " that a killed run left: " + text::errno_text(errno));
    }
}

// The image in place is the one a last ok line of index records for this release, and its header
// says the same: its information header (so its counter base), product id and signer record.
bool Worker::image_in_place(const ManifestRow &row, const std::string &image,
                            const ReleaseBinding &release, const ReportIndex &index) {
    const std::optional<OkImage> recorded = index.ok_image(row.device);
    if (!recorded) return false;
    std::string why;
    if (recorded->bound && recorded->release == release_digest(release) &&
        read_image(image, in_place_, why)) {
        const Sha256 digest =
            digest_image(in_place_, shared_.plain.body_len, shared_.engine->sha256).file;
        if (digest == recorded->image_sha256) {
            if (made_by_release(in_place_, shared_.release_image, why)) return true;
            LOG(INFO) << reason(row, "made again: " + why);
        }
    }
    return false;
}

// --resume keeps the image only when its last ok line was made from exactly this release for
// this device key and the file in place is still, header and all, the one that line recorded.
bool Worker::already_done(const ManifestRow &row, const std::string &image,
                          const ReleaseBinding &release) {
    if (image_in_place(row, image, release, shared_.index)) return true;
    if (shared_.index.ok_image(row.device)) results_.remade();
    return false;
}

std::string Worker::image_path(const ManifestRow &row) const {
    return batch::image_path(shared_.out_dir, row.device);
}

bool Worker::take_device(const ManifestRow &row, ReleaseBinding &release) {
    const firmwareCipher_engine_ops &engine = *shared_.engine;
    DeviceKey key;
    std::string problem;
    if (!check_row(row, engine, key, problem)) {
        results_.failed(row, problem);
        return false;
    }
    release = shared_.release;
    switch (device_.load(row, key, engine, release.device_key_sha256, problem)) {
        case DeviceTarget::Loaded::ok:
            return true;
        case DeviceTarget::Loaded::refused:
            results_.failed(row, reason(row, problem));
            return false;
        case DeviceTarget::Loaded::engine_failed:
            results_.engine_failed(row, reason(row, problem));
            return false;
    }
    return false;
}

void Worker::save(const ManifestRow &row, const std::string &path,
                  const std::vector<fileio::Piece> &pieces, std::string line,
                  std::string remove_after_flush) {
    const std::string shown = text::escaped(path);
    // Whatever holds the path when it is named is checked then; a link is replaced, never
    // followed.
    auto obstacle = std::make_shared<std::string>();
    const fileio::StagedSave::MayReplace replaceable = [&inputs = shared_.protected_files,
                                                        obstacle](const struct stat &found) {
        return may_replace(inputs, found, *obstacle);
    };
    const auto failure = [path, shown, obstacle](const fileio::SaveResult &result) {
        if (result.status == fileio::SaveStatus::refused) return shown + " " + *obstacle;
        return fileio::save_failure_with_cause(path, result);
    };
    auto staged = std::make_unique<fileio::StagedSave>();
    const fileio::SaveResult written =
        staged->stage_checked(path, pieces, packager::kSecureImageMode, replaceable);
    if (written.status != fileio::SaveStatus::saved)
        return results_.failed(row, reason(row, failure(written)));
    // The line follows once the file is on disk and in place.
    const std::string failure_prefix = reason(row, "");
    ResultRecorder &results = results_;
    // The line is made here, on the worker's CPU, not on the one committer's.
    committer_.submit(std::move(staged),
                      [&results, row, line = std::move(line), failure_prefix, failure,
                       remove = std::move(remove_after_flush)](const fileio::SaveResult &saved) {
                          if (saved.status != fileio::SaveStatus::saved)
                              return results.failed(row, failure_prefix + failure(saved));
                          if (remove.empty()) return results.ok(line);
                          results.ok_then_remove(line, remove);
                      });
}

// --check's last step for a row: what holds its image's name would be replaced.
void Worker::check_replaceable(const ManifestRow &row, const std::string &path) {
    struct stat st;
    std::string why;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return results_.checked();
        why = "cannot be examined: " + text::errno_text(errno);
    } else if (may_replace(shared_.protected_files, st, why)) {
        return results_.checked();
    }
    results_.failed(row, reason(row, text::escaped(path) + " " + why));
}

void Worker::package(const ManifestRow &row) {
    ReleaseBinding release;
    if (!take_device(row, release)) return;
    const std::string image = image_path(row);
    remove_leftovers(row.device + ".bin");
    if (shared_.resume && already_done(row, image, release)) return results_.skipped();
    if (shared_.check) return check_replaceable(row, image);

    // A stop discards the image under way: no line, so that --resume makes it.
    if (stopping()) return;
    // A random source that fails is no fault of this row's: the run stops, and the device is
    // made by the next run.
    std::string why;
    if (!random_source_.draw(random_.data(), why)) {
        if (!stopping()) results_.stop_run(why);
        return;
    }
    Sha256 image_sha256{};
    const packager::BuildResult built =
        builder_->build(shared_.plain, device_.recipient(), random_.data(), output_.data(),
                        secure_header_.data(), &image_sha256);
    if (!built_or_reported(row, built)) return;
    // The console would repeat it for every image: it goes to the log only.
    const std::string warning = packager::length_binding_warning(shared_.plain.data, output_.data(),
                                                                 shared_.plain.body_len);
    if (!warning.empty()) LOG(INFO) << warning;
    if (stopping()) return;
    ReportEntry entry;
    entry.device = row.device;
    entry.status = DeviceStatus::ok;
    entry.image = image;
    entry.bytes = shared_.plain.body_len + secure_header_.size();
    entry.sha256 = image_sha256;  // of the bytes the saver writes
    entry.release = release;
    entry.signed_tail.assign(output_.data() + shared_.plain.body_len,
                             output_.data() + image_format::word_end(shared_.plain.body_len));
    save(row, image,
         {{output_.data(), shared_.plain.body_len}, {secure_header_.data(), secure_header_.size()}},
         report_line(entry));
}

namespace {

// A failed build in the batch's words, the library's own after them.
std::string build_failure(const packager::BuildResult &built) {
    using packager::BuildStatus;
    const std::string engine = built.engine;
    const std::string checker = built.checker;
    const std::string status = " (status " + std::to_string(built.code) + ")";
    std::string text;
    switch (built.status) {
        case BuildStatus::built:
            break;
        case BuildStatus::firmware_key_invalid:
            text =
                "the firmware key is not a P-256 private scalar (0 or not below the group "
                "order)";
            break;
        case BuildStatus::encryption_failed:
            text = "the encryption failed" + status;
            break;
        case BuildStatus::signing_failed:
            text = "the signature failed" + status;
            break;
        case BuildStatus::signature_check_failed:
            text = "signature check failed: the image would not verify";
            break;
        case BuildStatus::ephemeral_point_wrong:
            text = "engine fault: " + engine + "'s ephemeral point R = d*G is not the one " +
                   checker + " computes; the device could not decrypt the image, which is not made";
            break;
        case BuildStatus::shared_point_wrong:
            text = "engine fault: " + engine + "'s shared point is not the one " + checker +
                   " computes; the device could not decrypt the image, which is not made";
            break;
        case BuildStatus::proof_failed:
            text = "the proof of the encryption failed: " + checker +
                   " could not compute the points" + status;
            break;
        case BuildStatus::token_unavailable:
            text = "the token is unavailable" + status;
            break;
        case BuildStatus::stopped:
            text = "stopped while the token was tried again";
            break;
    }
    const std::string details = packager::build_failure_details(built);
    return details.empty() ? text : text + ": " + details;
}

// Why an outside signer's signature is refused, in the signer's terms.
std::string signature_refusal(rsa_signature_kind kind) {
    const std::string refused = "the signature does not verify: ";
    switch (kind) {
        case RSA_SIGNATURE_PKCS1_V15:
            return refused +
                   "it is a PKCS#1 v1.5 signature, not RSASSA-PSS (sign with PSS, "
                   "SHA-256, MGF1-SHA-256 and a 32-byte salt)";
        case RSA_SIGNATURE_PSS_OTHER_DATA:
            return refused +
                   "it is an RSASSA-PSS signature of this signer over another digest "
                   "(another device's, or of another release's request)";
        case RSA_SIGNATURE_PSS_OTHER_SALT:
            return refused +
                   "it is an RSASSA-PSS signature of this signer with a salt that is "
                   "not 32 bytes";
        case RSA_SIGNATURE_NOT_THIS_KEY:
            return refused + "it is not a signature of this release's signer (another key's?)";
        default:
            return refused + "the record's key is unusable";
    }
}

}  // namespace

// Whether the build made its image; otherwise its failure reported as the run must take it.
bool Worker::built_or_reported(const ManifestRow &row, const packager::BuildResult &built) {
    // A stop during a token's retries discards the image, as any stop does.
    if (built.status == packager::BuildStatus::stopped) return false;
    if (built.status == packager::BuildStatus::built) {
        results_.engine_worked();
        return true;
    }
    const std::string text = build_failure(built);
    // A token gone for good stops the run: no other image could be signed either.
    if (built.status == packager::BuildStatus::token_unavailable) {
        results_.stop_run(text);
    } else if (packager::is_engine_failure(built)) {
        results_.engine_failed(row, reason(row, text));
    } else {
        results_.failed(row, reason(row, text));
    }
    return false;
}

// Two-step signing's first step: the image without its signature, saved beside the image's name
// as DEVICE.bin.unsigned (the image's bytes with a zero signature, then the 0 to 3 encrypted
// header bytes the signature covers and the image does not hold), and its signing request.
void Worker::prepare(const ManifestRow &row) {
    ReleaseBinding release;
    if (!take_device(row, release)) return;
    const std::string image = image_path(row);
    const std::string unsigned_path = image + kUnsignedSuffix;
    remove_leftovers(row.device + ".bin" + kUnsignedSuffix);
    if (shared_.resume && (image_in_place(row, image, release, shared_.index) ||
                           unsigned_in_place(row, unsigned_path, release)))
        return results_.skipped();
    if (shared_.check) return check_replaceable(row, unsigned_path);
    if (stopping()) return;
    std::string why;
    if (!random_source_.draw(random_.data(), why)) {
        if (!stopping()) results_.stop_run(why);
        return;
    }
    Sha256 digest{};
    Sha256 unsigned_sha256{};
    const packager::BuildResult built =
        builder_->build_unsigned(shared_.plain, device_.recipient(), random_.data(), output_.data(),
                                 secure_header_.data(), digest.data(), &unsigned_sha256);
    if (!built_or_reported(row, built)) return;
    if (stopping()) return;
    const uint32_t body_len = shared_.plain.body_len;
    const std::vector<fileio::Piece> pieces = {
        {output_.data(), body_len},
        {secure_header_.data(), secure_header_.size()},
        {output_.data() + body_len, image_format::word_end(body_len) - body_len}};
    ReportEntry entry;
    entry.device = row.device;
    entry.status = DeviceStatus::ok;
    entry.image = unsigned_path;
    entry.release = release;
    entry.sha256 = unsigned_sha256;
    save(row, unsigned_path, pieces, request_line(entry, digest));
}

// An unsigned image that --prepare --resume keeps: its last request binds this release, and the
// file in place is still the one it recorded (its image bytes; the header bytes after them are
// checked by --finish's signature), with this release's header.
bool Worker::unsigned_in_place(const ManifestRow &row, const std::string &path,
                               const ReleaseBinding &release) {
    const std::optional<OkImage> recorded = shared_.requests.ok_image(row.device);
    std::string why;
    if (!recorded || !recorded->bound || recorded->release != release_digest(release) ||
        !read_image(path, in_place_, why) ||
        !split_unsigned(in_place_, shared_.plain.body_len, unsigned_tail_))
        return false;
    return digest_image(in_place_, shared_.plain.body_len, shared_.engine->sha256).file ==
               recorded->image_sha256 &&
           made_by_release(in_place_, shared_.release_image, why);
}

// An unsigned file as the image's bytes and the tail behind them; false when its length is not
// one --prepare makes for this firmware.
// Two-step signing's last step: the unsigned image with the outside signer's signature, checked
// against the record in it over what it covers, then named as the image and reported ok; the
// unsigned file goes once the ok line is written.
void Worker::finish(const ManifestRow &row) {
    ReleaseBinding release;
    if (!take_device(row, release)) return;
    const std::string image = image_path(row);
    const std::string unsigned_path = image + kUnsignedSuffix;
    remove_leftovers(row.device + ".bin");
    // Finished already (a run stopped after the line, before the unsigned file went).
    if (image_in_place(row, image, release, shared_.index)) {
        // Mostly gone already: only a run stopped between the line and the removal left it.
        if (!shared_.check && ::unlink(unsigned_path.c_str()) != 0 && errno != ENOENT)
            results_.warning(reason(row, "cannot remove its unsigned image " +
                                             text::escaped(unsigned_path) + ": " +
                                             text::errno_text(errno)));
        return results_.skipped();
    }
    std::string why;
    if (!read_image(unsigned_path, in_place_, why))
        return results_.failed(
            row, reason(row, "its unsigned image " + text::escaped(unsigned_path) + " " + why +
                                 " (--prepare makes it)"));
    if (!split_unsigned(in_place_, shared_.plain.body_len, unsigned_tail_))
        return results_.failed(row, reason(row, text::escaped(unsigned_path) +
                                                    " is not an unsigned image of this firmware"));
    if (!made_by_release(in_place_, shared_.release_image, why))
        return results_.failed(row, reason(row,
                                           "the unsigned image was prepared for another "
                                           "release: " +
                                               why));
    std::array<uint8_t, SIGNATURE_BYTES> signature{};
    if (!shared_.signatures->find(row.device, signature, why))
        return results_.failed(row, reason(row, why));
    uint8_t *header = in_place_.data() + shared_.plain.body_len;
    std::copy(signature.begin(), signature.end(), header + SH_SIGNATURE);
    const ImageDigest digest =
        digest_image(in_place_, shared_.plain.body_len, shared_.engine->sha256);
    if (!image_verifies(in_place_, shared_.release_image, unsigned_tail_.data(),
                        unsigned_tail_.size(), *shared_.engine, digest, why)) {
        // What the signer got wrong, when the signature is what failed.
        rsa_device_pubkey record;
        std::memcpy(&record, header + SH_PUBKEY, sizeof record);
        const Sha256 covered = signed_data_digest(
            in_place_, shared_.release_image, unsigned_tail_.data(), unsigned_tail_.size(), digest);
        const rsa_signature_kind kind =
            rsa_classify_signature(&record, covered.data(), header + SH_SIGNATURE);
        return results_.failed(
            row, reason(row, kind == RSA_SIGNATURE_VALID ? why : signature_refusal(kind)));
    }
    if (stopping()) return;
    if (shared_.check) return check_replaceable(row, image);
    ReportEntry entry;
    entry.device = row.device;
    entry.status = DeviceStatus::ok;
    entry.image = image;
    entry.bytes = in_place_.size();
    entry.sha256 = digest.file;
    entry.release = release;
    entry.signed_tail = unsigned_tail_;
    save(row, image, {{in_place_.data(), in_place_.size()}}, report_line(entry), unsigned_path);
}

}  // namespace batch
