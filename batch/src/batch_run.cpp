#include "batch/batch_run.h"

#include <fcntl.h>
#include <fileio/descriptor.h>
#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>
#include <text/hex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include <bytes/byte_order.h>
#include <bytes/wipe.h>
#include <cipher/building_blocks.h>
#include <image/base_address.h>
#include <image/signer_key.h>
#include <packager/firmware_packager.h>
#include <token/token_key.h>

#include "batch/manifest_file.h"
#include "batch/manifest_reader.h"
#include "batch/manifest_scan.h"
#include "batch/option_table.h"
#include "batch/output_lock.h"
#include "batch/progress.h"
#include "batch/report_file.h"
#include "batch/save_committer.h"
#include "batch/shard.h"
#include "batch/stop_request.h"
#include "batch/work_queue.h"
#include "batch_audit.h"
#include "batch_worker.h"
#include "image_in_place.h"
#include "signature_file.h"

namespace batch {

namespace {

// A key file is a few KiB; anything far larger is no key.
constexpr uint64_t kMaxKeyFileBytes = 1024 * 1024;
// The signatures --finish checks before any image: a file of another signer fails them all.
constexpr int kSignaturesChecked = 8;

static_assert(static_cast<size_t>(kMaxJobs) + kMaxPendingSaves <=
                  static_cast<size_t>(fileio::kMaxSavesUnderWay),
              "a temporary for each worker's image and for each one waiting for its commit");

std::string parent_folder(const std::string &path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

using text::errno_text;

uint64_t rows_selected(uint64_t rows, const Shard &shard) {
    return rows / shard.count + (shard.index < rows % shard.count ? 1 : 0);
}

// The folder without a trailing slash, "." and ".." parts resolved as text: the form the report
// names images by.
std::string normal_folder(const std::string &path) {
    std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
    return normal.string();
}

class Run {
  public:
    // libcrypto signs and multiplies: several times faster per image than mbedTLS, and every
    // image is still proven by Nettle and checked by mbedTLS.
    Run(const cmdline::parser &options, const StopRequest &stop) : options_(options), stop_(stop) {
        shared_.stop = &stop_;
        shared_.engine = firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_OPENSSL);
    }

    int execute() {
        const bool audit = options_.is_given("audit");
        const bool prepare = options_.is_given("prepare");
        const bool finish = options_.is_given("finish");
        if (audit + prepare + finish > 1) {
            LOG(ERROR) << "--audit, --prepare and --finish are steps of their own: give one";
            return kCommandLineRefused;
        }
        shared_.step = prepare ? Step::prepare : finish ? Step::finish : Step::make;
        int refused = prepare_inputs(audit);
        if (refused == kAllOk && !audit) refused = prepare_output();
        if (refused != kAllOk) return refused;
        if (stopped()) return stop_code();
        return audit ? audit_all() : package_all();
    }

  private:
    const std::string &text(const char *name) const { return options_.value_of<std::string>(name); }
    static std::string shown(const std::string &path) { return text::escaped(path); }
    bool stopped() const { return stop_.requested(); }
    int stop_code() const { return 128 + stop_.signal_number(); }

    // Everything a run and an audit both read and check: the command line's values, the
    // manifest, the firmware and the signing key, and the release they bind.
    int prepare_inputs(bool audit) {
        if (options_.is_given("shard")) {
            std::string reason;
            const std::optional<Shard> shard = parse_shard(text("shard"), reason);
            if (!shard) {
                LOG(ERROR) << "--shard " << shown(text("shard")) << ": " << reason;
                return kCommandLineRefused;
            }
            shard_ = *shard;
        }
        if (!loaded_.SetProductId(static_cast<uint32_t>(options_.value_of<int>("product_id")))) {
            LOG(ERROR) << "product_id is wrong!";
            return kCommandLineRefused;
        }
        if (options_.is_given("base_addr")) {
            // Whole hexadecimal only: quorvex's reading would make every image for 0x00000001
            // out of 0x1O000000.
            std::string reason;
            const std::optional<uint32_t> base =
                parse_whole_base_address(text("base_addr"), reason);
            if (!base) {
                LOG(ERROR) << "--base_addr " << reason;
                return kCommandLineRefused;
            }
            if (!loaded_.ParseBaseAddr(text::hex32(*base))) return kCommandLineRefused;
        }
        shared_.out_dir = normal_folder(text("out_dir"));
        shared_.resume = options_.is_given("resume");
        report_path_ = options_.is_given("report") ? text("report") : default_report();

        dev_t output_device = 0;
        if (device_of_future_path(shared_.out_dir, output_device))
            shared_.protected_files.set_output_device(output_device);
        std::string reason;
        if (!scan_manifest(text("manifest"), summary_, reason, [this](const ManifestRow &row) {
                shared_.protected_files.add_row_key(row.firmware_key);
            })) {
            LOG(ERROR) << reason;
            return kBatchRefused;
        }
        if (!loaded_.LoadFirmware(text("ori_firmware"))) {
            LOG(ERROR) << "ori_firmware " << shown(text("ori_firmware")) << " refused";
            return kBatchRefused;
        }
        // A base address above the firmware's image_addr wraps the counter base around 2^32: a
        // mistake of this command line for this firmware, refused as one.
        std::string wrap;
        const uint32_t image_addr = bytes::load_u32(loaded_.info_header().data() + INFO_IMAGE_ADDR);
        if (!counter_base_of(image_addr, loaded_.load_addr(), wrap)) {
            LOG(ERROR) << "ori_firmware " << shown(text("ori_firmware"))
                       << (options_.is_given("base_addr") ? " and --base_addr: "
                                                          : " and the default base address: ")
                       << wrap;
            return kCommandLineRefused;
        }
        const std::string &key = text("signature_key");
        const bool on_token = token::is_pkcs11_uri(key);
        jobs_ = options_.value_of<int>("jobs");
        token::OpenOptions token_options;
        if (options_.is_given("token-sessions")) {
            if (!on_token) {
                LOG(ERROR) << "--token-sessions needs a pkcs11: signature_key";
                return kCommandLineRefused;
            }
            token_options.sessions = static_cast<size_t>(options_.value_of<int>("token-sessions"));
            // A worker waits for the token while it signs: as many workers as signatures in
            // flight, however few the CPUs, unless the command line says otherwise.
            if (!options_.is_given("jobs")) jobs_ = static_cast<int>(token_options.sessions);
        } else {
            token_options.sessions = static_cast<size_t>(jobs_);
        }
        token_options.retry_for = std::chrono::seconds(options_.value_of<int>("token-timeout"));
        // An audit prints its findings on standard output, and nothing else there.
        public_signer_ = shared_.step != Step::make || audit;
        if (public_signer_) {
            // Two-step signing and the audit need the signer's public key only: a key file of
            // either half, or the key on a token, read without a PIN where the token allows it.
            if (!read_signer(key) || !build_first_context(!audit)) {
                LOG(ERROR) << "signature_key refused";
                return kBatchRefused;
            }
        } else if (!loaded_.LoadSignatureKey(key, token_options) || !build_first_context(!audit)) {
            LOG(ERROR) << "signature_key refused";
            return kBatchRefused;
        }
        if (on_token && !audit && shared_.step == Step::make)
            log_token_sessions(token_options.sessions);
        bind_release();
        return kAllOk;
    }

    // The key parsed and refused once, by the code every worker's context is built with, and the
    // record's values shown once (the workers show none).
    bool read_signer(const std::string &key) {
        std::string error;
        image_format::SignerKey &signer = shared_.signer;
        if (token::is_pkcs11_uri(key)) {
            token::PublicKey values;
            if (!token::read_public_key(key, values, error)) {
                LOG(ERROR) << "signature key on the token: " << error;
                return false;
            }
            signer.modulus.assign(values.modulus.rbegin(), values.modulus.rend());
            signer.exponent.assign(values.exponent.rbegin(), values.exponent.rend());
            return true;
        }
        std::vector<uint8_t> file;
        const fileio::ReadResult read = fileio::read_file(key, kMaxKeyFileBytes + 1, file);
        if (read.status != fileio::ReadStatus::read || file.size() > kMaxKeyFileBytes) {
            LOG(ERROR) << "signature_key " << shown(key) << " cannot be read"
                       << (read.status == fileio::ReadStatus::read
                               ? std::string(": too large for a key")
                           : read.error != 0 ? ": " + errno_text(read.error)
                                             : "");
            return false;
        }
        const bool parsed = image_format::signer_key_from_file(file, signer, error);
        bytes::wipe(file);
        if (!parsed) LOG(ERROR) << "signature_key " << shown(key) << ": " << error;
        return parsed;
    }

    bool build_first_context(bool show_values) {
        first_builder_ = !public_signer_ ? packager::ImageBuilder::create(
                                               loaded_.signing_key(), *shared_.engine, show_values)
                                         : packager::ImageBuilder::create_unsigned(
                                               shared_.signer, *shared_.engine, show_values);
        if (!first_builder_) {
            LOG(ERROR) << packager::kSigningKeyRefused;
            return false;
        }
        shared_.signing_key = loaded_.signing_key();
        shared_.plain = loaded_.plain_firmware();
        std::copy_n(loaded_.secure_header().begin(), shared_.header_start.size(),
                    shared_.header_start.begin());
        return true;
    }

    void log_token_sessions(size_t asked) const {
        const size_t sessions = shared_.signing_key.token->sessions();
        if (sessions < asked) {
            LOG(WARNING) << "the token opened " << sessions << " of the " << asked
                         << " sessions asked for: " << sessions << " signatures at once";
        } else {
            LOG(INFO) << "signing on " << sessions << " sessions of the token, " << jobs_
                      << " workers";
        }
    }

    // What only a run that makes images needs: the folder, its lock, the report.
    int prepare_output() {
        std::string reason;
        protect_inputs();
        if (!make_out_dir()) return kBatchRefused;
        if (!lock_.acquire(shared_.out_dir, shard_, reason)) {
            LOG(ERROR) << reason;
            return kBatchRefused;
        }
        if (!open_report()) return kBatchRefused;
        // --finish skips the images finished already, --resume or not: finishing is idempotent.
        if ((shared_.resume || shared_.step == Step::finish) && !read_report())
            return kBatchRefused;
        if (shared_.step == Step::prepare && !open_requests()) return kBatchRefused;
        if (shared_.step == Step::finish && !check_signatures()) return kBatchRefused;
        shared_.leftovers = find_leftovers(shared_.out_dir);
        return kAllOk;
    }

    std::string default_report() const {
        const std::string name = shard_.count == 1
                                     ? std::string("report.jsonl")
                                     : "report-" + std::to_string(shard_.index) + "-of-" +
                                           std::to_string(shard_.count) + ".jsonl";
        return shared_.out_dir + "/" + name;
    }

    // What every ok line records as having made its image.
    void bind_release() {
        ReleaseBinding &release = shared_.release;
        const std::vector<uint8_t> &firmware = loaded_.firmware_data();
        sha256_digest(firmware.data(), static_cast<uint32_t>(firmware.size()),
                      release.firmware_sha256.data());
        release.product_id = loaded_.product_id();
        release.base_addr = loaded_.load_addr();
        std::memcpy(release.record_sha256.data(), first_builder_->record_sha256(),
                    release.record_sha256.size());
        ReleaseImage &image = shared_.release_image;
        image.plain = shared_.plain;
        image.product_id = release.product_id;
        image.base_addr = release.base_addr;
        image.record_sha256 = release.record_sha256;
    }

    void protect_inputs() {
        ProtectedInputs &inputs = shared_.protected_files;
        if (shared_.step == Step::finish) inputs.add(text("finish"), "the signatures");
        inputs.add(text("manifest"), "the manifest");
        inputs.add(text("ori_firmware"), "the firmware");
        const std::string &key = text("signature_key");
        if (token::is_pkcs11_uri(key)) {
            const std::string pin_file = token::pin_source_file(key);
            if (!pin_file.empty()) inputs.add(pin_file, "the token's pin-source file");
        } else {
            inputs.add(key, "the signature key");
        }
    }

    // Creates the folder and its missing parents, and flushes each new entry into its parent,
    // so that images on disk are never in a folder that a crash forgets.
    bool make_out_dir() const {
        std::vector<std::string> created;
        for (std::filesystem::path at = shared_.out_dir; !at.empty() && at.has_relative_path();
             at = at.parent_path()) {
            std::error_code error;
            if (std::filesystem::exists(std::filesystem::symlink_status(at, error))) break;
            created.push_back(at.string());
        }
        std::error_code error;
        std::filesystem::create_directories(shared_.out_dir, error);
        if (!std::filesystem::is_directory(shared_.out_dir, error)) {
            LOG(ERROR) << "out_dir " << shown(shared_.out_dir)
                       << " is not a folder and cannot be made one";
            return false;
        }
        if (access(shared_.out_dir.c_str(), W_OK | X_OK) != 0) {
            LOG(ERROR) << "out_dir " << shown(shared_.out_dir)
                       << " cannot be written: " << errno_text(errno);
            return false;
        }
        for (const std::string &folder : created) {
            if (!fileio::flush_folder(parent_folder(folder))) {
                LOG(ERROR) << "out_dir " << shown(shared_.out_dir)
                           << ": cannot flush its new entry to disk: " << errno_text(errno);
                return false;
            }
        }
        return true;
    }

    bool open_report() {
        std::string reason;
        const ProtectedInputs &inputs = shared_.protected_files;
        const bool opened = report_.open(
            report_path_, reason,
            [&inputs](dev_t device, ino_t inode) { return inputs.find(device, inode); });
        if (!opened) {
            LOG(ERROR) << reason;
            return false;
        }
        if (report_.created() && !fileio::flush_folder(parent_folder(report_path_))) {
            LOG(ERROR) << "report " << shown(report_path_)
                       << ": cannot flush its new entry to disk: " << errno_text(errno);
            return false;
        }
        shared_.protected_files.add_identity(report_.device(), report_.inode(), "the report");
        return true;
    }

    // --prepare's requests, appended to as the report is, and read back for --resume.
    bool open_requests() {
        std::string reason;
        const std::string &path = text("prepare");
        const ProtectedInputs &inputs = shared_.protected_files;
        if (!requests_.open(path, reason, [&inputs](dev_t device, ino_t inode) {
                return inputs.find(device, inode);
            })) {
            LOG(ERROR) << reason;
            return false;
        }
        if (requests_.device() == report_.device() && requests_.inode() == report_.inode()) {
            LOG(ERROR) << "--prepare " << shown(path) << " is the report";
            return false;
        }
        if (requests_.created() && !fileio::flush_folder(parent_folder(path))) {
            LOG(ERROR) << "requests " << shown(path)
                       << ": cannot flush its new entry to disk: " << errno_text(errno);
            return false;
        }
        shared_.protected_files.add_identity(requests_.device(), requests_.inode(),
                                             "the signing requests");
        if (shared_.resume &&
            !shared_.requests.read(requests_.descriptor(), reason, parse_request_line,
                                   static_cast<size_t>(jobs_))) {
            LOG(ERROR) << "requests " << shown(path) << ": " << reason;
            return false;
        }
        return true;
    }

    // The outside signer's answers: a file of another release or signer is refused whole when
    // none of the first signatures that can be checked verifies (one wrong line fails its row).
    bool check_signatures() {
        std::string reason;
        if (!signatures_.open(text("finish"), reason)) {
            LOG(ERROR) << reason;
            return false;
        }
        shared_.signatures = &signatures_;
        const fileio::Descriptor manifest(open_manifest(text("manifest"), reason));
        if (!manifest.valid()) {
            LOG(ERROR) << reason;
            return false;
        }
        ManifestReader reader(manifest.get());
        ManifestRow row;
        int checked = 0;
        std::string first_refusal;
        std::vector<uint8_t> image;
        std::vector<uint8_t> tail;
        while (checked < kSignaturesChecked && reader.next(row) == ManifestReader::Next::row) {
            if (!shard_.selects(row.index)) continue;
            const std::string path =
                (std::filesystem::path(shared_.out_dir) / (row.device + ".bin" + kUnsignedSuffix))
                    .lexically_normal()
                    .string();
            std::array<uint8_t, SIGNATURE_BYTES> signature{};
            std::string why;
            const size_t image_bytes = size_t{shared_.plain.body_len} + SECURE_HEADER_BYTES;
            if (!read_image(path, image, why) || image.size() < image_bytes ||
                !signatures_.find(row.device, signature, why))
                continue;
            tail.assign(image.begin() + static_cast<long>(image_bytes), image.end());
            image.resize(image_bytes);
            ++checked;
            if (!made_by_release(image, shared_.release_image, why)) {
                LOG(ERROR) << "the unsigned images in " << shown(shared_.out_dir)
                           << " were prepared for another release (" << text::escaped(row.device)
                           << ": " << why << ")";
                return false;
            }
            std::copy(signature.begin(), signature.end(),
                      image.data() + shared_.plain.body_len + SH_SIGNATURE);
            const ImageDigest digest =
                digest_image(image, shared_.plain.body_len, shared_.engine->sha256);
            if (image_verifies(image, shared_.release_image, tail.data(), tail.size(),
                               *shared_.engine, digest, why))
                return true;
            if (first_refusal.empty()) first_refusal = text::escaped(row.device) + ": " + why;
        }
        if (checked == 0) return true;  // nothing to check: each row says what it lacks
        LOG(ERROR) << "--finish " << shown(text("finish")) << ": none of the first " << checked
                   << " signatures verifies under this release's signer record, a file of another "
                      "release or signer (the first: "
                   << first_refusal << ")";
        return false;
    }

    bool read_report() {
        std::string reason;
        if (!shared_.index.read(report_.descriptor(), reason, parse_report_line,
                                static_cast<size_t>(jobs_))) {
            LOG(ERROR) << "report " << shown(report_path_) << ": " << reason;
            return false;
        }
        return true;
    }

    // Every selected device of the manifest against the folder's reports and images, on the
    // workers: complete only when its last ok line binds this release and its image in place is
    // that line's and verifies as the release's. The devices that are not are listed in the
    // manifest's order.
    int audit_all() {
        Auditor auditor(shared_.release, shared_.release_image, shared_.out_dir, *shared_.engine);
        std::string reason;
        if (!auditor.read_reports(options_.is_given("report") ? text("report") : "",
                                  static_cast<size_t>(jobs_), reason)) {
            LOG(ERROR) << reason;
            return kBatchRefused;
        }
        const fileio::Descriptor manifest(open_manifest(text("manifest"), reason));
        if (!manifest.valid()) {
            LOG(ERROR) << reason;
            return kBatchRefused;
        }
        const bool json = options_.is_given("json");
        Progress progress(rows_selected(summary_.rows, shard_), isatty(STDERR_FILENO) == 1);
        AuditTally tally;
        AuditListing listing(progress, json);
        const int jobs = jobs_;
        // Rows go to the workers a group at a time: a device's check takes tens of
        // microseconds, and a hand-off per row cost as much again in wake-ups.
        using Group = std::vector<std::pair<uint64_t, ManifestRow>>;
        constexpr size_t kRowsAGroup = 32;
        WorkQueue<Group> queue(static_cast<size_t>(jobs) * 2 + 2);
        std::vector<std::thread> threads;
        for (int i = 0; i < jobs; ++i) {
            threads.emplace_back([&] {
                AuditRoom room;
                Group group;
                while (queue.pop(group)) {
                    for (const auto &[sequence, row] : group) {
                        if (stopped()) break;
                        const AuditVerdict verdict = auditor.audit(row, room);
                        tally.count(verdict.state);
                        if (verdict.state == AuditState::complete) {
                            progress.count_done();
                        } else {
                            progress.count_failed();
                        }
                        listing.put(sequence, row.device, verdict);
                    }
                }
            });
        }
        ManifestReader reader(manifest.get());
        ManifestRow row;
        ManifestReader::Next next;
        uint64_t selected = 0;
        Group group;
        bool pushed = true;
        while (pushed && (next = reader.next(row)) == ManifestReader::Next::row && !stopped()) {
            if (!shard_.selects(row.index)) continue;
            group.emplace_back(selected++, std::move(row));
            if (group.size() == kRowsAGroup) {
                pushed = queue.push(std::move(group));
                group.clear();
            }
        }
        if (pushed && !group.empty() && next == ManifestReader::Next::end)
            queue.push(std::move(group));
        if (next == ManifestReader::Next::row || next == ManifestReader::Next::error) {
            queue.abandon();
        } else {
            queue.close();
        }
        for (std::thread &thread : threads) thread.join();
        progress.finish();
        if (next == ManifestReader::Next::error) {
            LOG(ERROR) << reader.error();
            return kBatchRefused;
        }
        if (stopped()) return stop_code();
        const AuditCounts counts = tally.counts();
        listing.finish(counts);
        return counts.complete == counts.devices ? kAllOk : kRowsFailed;
    }

    int package_all() {
        const uint64_t total = rows_selected(summary_.rows, shard_);
        Progress progress(total, isatty(STDERR_FILENO) == 1);
        // --prepare's ok lines are its requests; every failure goes to the report.
        ResultRecorder results(report_, progress,
                               shared_.step == Step::prepare ? &requests_ : nullptr);
        set_results(&results);
        const int jobs = jobs_;
        // A few rows a worker, and room for the reader to refill in bulk even for one worker.
        WorkQueue<ManifestRow> queue(std::max<size_t>(static_cast<size_t>(jobs) * 4, 32));

        SaveCommitter committer([&results] { results.write_held(); });
        std::vector<std::unique_ptr<Worker>> workers;
        std::vector<std::thread> threads;
        for (int i = 0; i < jobs; ++i)
            workers.push_back(std::make_unique<Worker>(shared_, results, committer));
        for (auto &worker : workers)
            threads.emplace_back([&queue, &worker] { worker->run(queue); });

        const std::string changed = feed(queue, results);
        if (changed.empty() && !stopped()) {
            queue.close();
        } else {
            queue.abandon();
        }
        for (std::thread &thread : threads) thread.join();
        workers.clear();
        committer.finish();
        progress.finish();
        set_results(nullptr);  // every line is written

        if (results.broken()) {
            LOG(ERROR) << "report " << shown(report_path_) << ": " << results.broken_reason()
                       << "; the batch stopped";
            return kBatchRefused;
        }
        if (!changed.empty()) {
            LOG(ERROR) << changed << "; the batch stopped";
            return kBatchRefused;
        }
        // Each image was on disk before its line; the renames and the lines follow now, so that
        // a run that exits with success (or stops) has everything it reports on disk.
        if (!fileio::flush_folder(shared_.out_dir)) {
            LOG(ERROR) << "out_dir " << shown(shared_.out_dir)
                       << ": cannot flush it to disk: " << errno_text(errno);
            return kBatchRefused;
        }
        std::string unflushed;
        if (!report_.flush(unflushed)) {
            LOG(ERROR) << "report " << shown(report_path_) << ": " << unflushed;
            return kBatchRefused;
        }
        if (shared_.step == Step::prepare && !requests_.flush(unflushed)) {
            LOG(ERROR) << "requests " << shown(text("prepare")) << ": " << unflushed;
            return kBatchRefused;
        }
        // The unsigned images of the devices finished now, once their ok lines are on disk.
        for (const std::string &path : results.take_removals()) ::unlink(path.c_str());
        const ProgressCounts counts = progress.counts();
        if (results.run_stopped()) {
            LOG(ERROR) << "the batch stopped after " << counts.done << " of " << counts.total
                       << " (" << counts.failed << " failed): " << results.stop_reason()
                       << "; run again with --resume once it is mended";
            return kBatchRefused;
        }
        if (stopped()) {
            LOG(WARNING) << "stopped after " << counts.done << " of " << counts.total << " ("
                         << counts.failed << " failed) on signal " << stop_.signal_number()
                         << "; run again with --resume to go on";
            return stop_code();
        }
        LOG(INFO) << "batch done: " << counts.done << " of " << counts.total << ", "
                  << counts.failed << " failed, " << counts.skipped << " already done, "
                  << counts.remade << " remade";
        return counts.failed == 0 && counts.done == counts.total ? kAllOk : kRowsFailed;
    }

    // Hands this shard's rows to the workers until the end or a stop; the reason the run must
    // stop when the manifest is not the one checked, or empty.
    std::string feed(WorkQueue<ManifestRow> &queue, const ResultRecorder &results) {
        std::string reason;
        const fileio::Descriptor manifest(open_manifest(text("manifest"), reason));
        if (!manifest.valid()) return reason;
        // The rows must be those the check read: the same file, untouched since, to its end.
        const auto unchanged = [&] {
            ManifestStamp now;
            return stamp_manifest(manifest.get(), now) && now == summary_.stamp;
        };
        const std::string changed =
            "manifest " + shown(text("manifest")) + " changed while the batch read it";
        uint64_t rows = 0;
        bool cut_short = false;
        if (!unchanged()) {
            reason = changed;
        } else {
            ManifestReader reader(manifest.get());
            ManifestRow row;
            ManifestReader::Next next;
            while ((next = reader.next(row)) == ManifestReader::Next::row) {
                ++rows;
                if (results.must_stop() || stopped()) {
                    cut_short = true;
                    break;
                }
                if (shard_.selects(row.index) && !queue.push(std::move(row))) {
                    cut_short = true;
                    break;
                }
            }
            if (next == ManifestReader::Next::error) reason = reader.error();
        }
        if (reason.empty() && !cut_short && (rows != summary_.rows || !unchanged()))
            reason = changed;
        return reason;
    }

  public:
    // The second signal's last words: the report ends with a whole line, the log says why.
    void stop_at_once(int signal_number) {
        std::lock_guard<std::mutex> lock(results_lock_);
        if (results_ != nullptr) results_->close_for_exit();
        LOG(ERROR) << "stopped at once on a second signal " << signal_number
                   << "; run again with --resume to go on";
        google::FlushLogFiles(google::GLOG_INFO);
    }

  private:
    void set_results(ResultRecorder *results) {
        std::lock_guard<std::mutex> lock(results_lock_);
        results_ = results;
    }

    const cmdline::parser &options_;
    const StopRequest &stop_;
    int jobs_ = 1;  // the workers: --jobs, or --token-sessions for a token run without it
    bool public_signer_ = false;  // the signer's public key is all the run needs
    Shard shard_;
    ManifestSummary summary_;
    std::string report_path_;
    FirmwarePackager loaded_;
    std::unique_ptr<packager::ImageBuilder> first_builder_;
    OutputLock lock_;
    ReportAppender report_;
    ReportAppender requests_;   // --prepare
    SignatureFile signatures_;  // --finish
    SharedInputs shared_;
    std::mutex results_lock_;  // the stop thread reads results_ while the run sets it
    ResultRecorder *results_ = nullptr;
};

}  // namespace

int run_batch(const cmdline::parser &options) {
    std::mutex run_lock;  // the stop thread uses the run only while it exists
    Run *run = nullptr;
    const auto set_run = [&](Run *value) {
        std::lock_guard<std::mutex> lock(run_lock);
        run = value;
    };
    // Before any other thread starts, so that every thread has the stop signals blocked.
    StopRequest stop([&](int signal_number) {
        std::lock_guard<std::mutex> lock(run_lock);  // never released: the process ends
        if (run != nullptr) run->stop_at_once(signal_number);
    });
    try {
        Run the_run(options, stop);
        set_run(&the_run);
        const int code = the_run.execute();
        set_run(nullptr);
        return code;
    } catch (const std::exception &error) {  // out of memory, or no P-256 group to load
        set_run(nullptr);
        LOG(ERROR) << "the batch stopped: " << error.what();
        return kBatchRefused;
    }
}

}  // namespace batch
