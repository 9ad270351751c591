// The threads of a batch run, what each owns, and its locks. This is the one map of them: the run
// starts and owns every thread here (run_batch, Run::package_all, Run::audit_all), and each
// lock's own comment says what it guards.
//
// Threads
// - main: parses the command line (main.cpp), checks every input (Run::prepare_inputs,
//   prepare_output) on its own, then is the reader (feeder): streams the manifest into the work
//   queue (Run::feed; the audit's groups in audit_all), joins the workers and then the
//   committer, flushes the folder and the report, and logs the summary. It owns, on run_batch's
//   frame: the run slot, the StopRequest and the Run (the loaded firmware and key, the lock,
//   the report and requests appenders, the signatures, SharedInputs); on package_all's: the
//   Progress, the ResultRecorder, the work queue, the SaveCommitter and the Workers.
// - stop (StopRequest, started first so that every later thread has the stop signals blocked):
//   waits for SIGINT, SIGTERM, SIGHUP. The first only sets the request that the others poll. A
//   second runs the last words (Run::stop_at_once: the recorder closed, a log line), removes the
//   temporaries and ends the process with _exit; it never returns, and holds what it locked.
// - workers (--jobs, Worker::run): each owns its image builder, random source, device key and
//   buffers; reads SharedInputs, which no one changes while they run; takes rows from the queue,
//   stages its images and hands them to the committer, or commits a waiting group itself when
//   the committer has no room (SaveCommitter::submit); records failures in the ResultRecorder.
// - committer (SaveCommitter): flushes and names the staged images a group at a time, then
//   records them (their Done calls, then ResultRecorder::write_held for the group's lines).
// - progress (Progress, only while standard error is a terminal): redraws the line.
// - report readers (ReportIndex::take): short-lived helpers that parse a report's lines while
//   the main thread waits (--resume, --finish, the audit), joined before it goes on.
// - audit workers (--audit, audit_all): each owns an AuditRoom; read the Auditor (const once
//   built), count in the AuditTally (atomics) and put verdicts into the AuditListing.
//
// Mutexes, and what each guards
// 1. run_slot (LastWordsSlot<Run>, run_batch): the Run for the last words while it exists.
// 2. Run::results_slot_ (LastWordsSlot<ResultRecorder>): package_all's recorder, likewise.
// 3. ResultRecorder::mutex_: the report's and requests' appends, the held ok lines, the
//    removals; close_for_exit takes it for good.
// 4. ResultRecorder::stop_mutex_: the first reason the run stops for.
// 5. SaveCommitter::mutex_: the waiting saves and the committer's state (let go while a group
//    is committed).
// 6. WorkQueue::mutex_ (the rows; the audit's groups): the queue.
// 7. Progress::mutex_: the terminal's line, and whatever is written above it (a log line, the
//    audit's listing on standard output).
// 8. AuditListing::mutex_: the verdicts put out of order, the listing.
// Beneath them: glog's own lock (every LOG), fileio's registry of temporaries (every save, and
// the last words' removal), the token's session pool (signing workers).
//
// Lock order (a thread holding one may take only those after it; none takes an earlier one)
//   run_slot -> results_slot_ -> ResultRecorder::mutex_ -> glog, fileio's temporaries
//   AuditListing::mutex_ -> Progress::mutex_ -> glog, standard output
// ResultRecorder::stop_mutex_, SaveCommitter::mutex_ and WorkQueue::mutex_ are leaves: nothing
// is taken while one is held. Progress::above is never called with ResultRecorder::mutex_ held.
//
// The last words and lifetimes. The stop thread takes the two slots (1, 2) and the recorder's
// mutex (3) and never lets them go: _exit follows. So each object it reaches is registered in a
// slot by a guard declared after it (LastWordsSlot::Set), which clears the slot before the object
// is destroyed, on a return or during an exception's unwinding; a clear that finds the slot
// taken waits for the process to end. Hence the main thread never destroys the Run, the recorder
// or a mutex the stop thread holds or is about to lock: it cannot get past the guard. The run
// slot is declared before the StopRequest, whose destructor joins the stop thread (or is ended
// by it), so the slot outlives every use. A Run constructor that throws never registers; an
// exception out of execute() or package_all passes the guards first, and JoinedThreads joins
// the workers (or the audit's) before their queue and the recorder go.

#include "batch/batch_run.h"

#include <fcntl.h>
#include <fileio/descriptor.h>
#include <fileio/file_io.h>
#include <fileio/same_file.h>
#include <stop_signals/stop_signals.h>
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
#include <functional>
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
#include <packager/loaded_inputs.h>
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
#include "last_words.h"
#include "run_summary.h"
#include "signature_file.h"

namespace batch {

namespace {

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

// Threads that are joined when the scope ends, however it ends: an exception on the way (a thread
// that cannot be started, memory) must neither destroy a running std::thread (std::terminate)
// nor what the threads use. stop makes them return first (abandons their queue).
class JoinedThreads {
  public:
    explicit JoinedThreads(std::function<void()> stop) : stop_(std::move(stop)) {}
    ~JoinedThreads() {
        if (std::any_of(threads_.begin(), threads_.end(),
                        [](const std::thread &thread) { return thread.joinable(); }))
            stop_();
        join();
    }
    JoinedThreads(const JoinedThreads &) = delete;
    JoinedThreads &operator=(const JoinedThreads &) = delete;

    template <typename Body>
    void start(Body body) {
        threads_.emplace_back(std::move(body));
    }
    void join() {
        for (std::thread &thread : threads_)
            if (thread.joinable()) thread.join();
    }

  private:
    std::function<void()> stop_;
    std::vector<std::thread> threads_;
};

uint64_t rows_selected(uint64_t rows, const Shard &shard) {
    return rows / shard.count + (shard.index < rows % shard.count ? 1 : 0);
}

class Run {
  public:
    // libcrypto signs and multiplies: several times faster per image than mbedTLS, and every
    // image is still proven by Nettle and checked by mbedTLS.
    // summary: what --summary-json says of the run, filled in as it goes.
    Run(const cmdline::parser &options, const StopRequest &stop, RunSummary &summary)
        : options_(options), stop_(stop), run_summary_(summary) {
        shared_.stop = &stop_;
        shared_.engine = firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_OPENSSL);
    }

    int execute() {
        const int code = steps();
        if (stopped() && code == stop_code()) run_summary_.signal = stop_.signal_number();
        return code;
    }

  private:
    int steps() {
        const bool audit = options_.is_given("audit");
        const bool prepare = options_.is_given("prepare");
        const bool finish = options_.is_given("finish");
        if (audit + prepare + finish > 1) {
            LOG(ERROR) << "--audit, --prepare and --finish are steps of their own: give one";
            return kCommandLineRefused;
        }
        if (audit && options_.is_given("summary-json")) {
            LOG(ERROR) << "--summary-json is a run's; --audit says its findings with --json";
            return kCommandLineRefused;
        }
        shared_.check = options_.is_given("check");
        if (shared_.check && (audit || options_.is_given("summary-json"))) {
            LOG(ERROR) << "--check writes nothing and makes no image: not with "
                       << (audit ? "--audit, which checks the images made" : "--summary-json");
            return kCommandLineRefused;
        }
        shared_.step = prepare ? Step::prepare : finish ? Step::finish : Step::make;
        run_summary_.step = prepare ? "prepare" : finish ? "finish" : "make";
        int refused = prepare_inputs(audit);
        if (refused == kAllOk && !audit)
            refused = shared_.check ? check_output() : prepare_output();
        if (refused != kAllOk) return refused;
        if (stopped()) return stop_code();
        return audit ? audit_all() : package_all();
    }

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
        // The option table keeps the product id within 0 to 65535.
        product_id_ = static_cast<uint16_t>(options_.value_of<int>("product_id"));
        if (options_.is_given("base_addr")) {
            // Whole hexadecimal only: quorvex's reading would make every image for 0x00000001
            // out of 0x1O000000.
            std::string reason;
            const std::optional<uint32_t> base =
                image_format::parse_whole_base_address(text("base_addr"), reason);
            if (!base) {
                LOG(ERROR) << "--base_addr " << reason;
                return kCommandLineRefused;
            }
            base_addr_ = *base;
        }
        shared_.out_dir = normal_folder(text("out_dir"));
        shared_.resume = options_.is_given("resume");
        report_path_ = options_.is_given("report") ? text("report")
                                                   : default_report_path(shared_.out_dir, shard_);
        if (shard_.count > 1)
            run_summary_.shard = std::to_string(shard_.index) + "/" + std::to_string(shard_.count);
        run_summary_.report = report_path_;
        if (options_.is_given("summary-json") && !check_summary_path(text("summary-json")))
            return kBatchRefused;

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
        if (!load_firmware()) return kBatchRefused;
        // A base address above the firmware's image_addr wraps the counter base around 2^32: a
        // mistake of this command line for this firmware, refused as one.
        std::string wrap;
        if (!image_format::counter_base_of(firmware_.image_address(), base_addr_, wrap)) {
            LOG(ERROR) << "ori_firmware " << fileio::shown_path(text("ori_firmware"))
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
        // --check reads a token's public key only: a login makes SoftHSM2 rewrite its token
        // file, and a check writes nothing. Its PIN file is read, the PIN not tried.
        public_signer_ = shared_.step != Step::make || audit || (shared_.check && on_token);
        shared_.public_signer = public_signer_;
        // An audit prints its findings on standard output, and nothing else there; a check
        // prints nothing there.
        const bool show_values = !audit && !shared_.check;
        if (public_signer_) {
            // Two-step signing and the audit need the signer's public key only: a key file of
            // either half, or the key on a token, read without a PIN where the token allows it.
            if (!read_signer(key, shared_.check) || !build_first_context(show_values))
                return kBatchRefused;
        } else if (!load_signing_key(key, token_options) || !build_first_context(show_values)) {
            return kBatchRefused;
        }
        if (shared_.check && on_token && !pin_file_readable(key)) return kBatchRefused;
        if (on_token && !audit && !shared_.check && shared_.step == Step::make)
            log_token_sessions(token_options.sessions);
        bind_release();
        return kAllOk;
    }

    // The summary must not land on what the run reads or writes: an existing file only when it
    // holds a summary (so no input), never the report, the requests or an image's name.
    bool check_summary_path(const std::string &path) {
        const auto refuse = [&path](const std::string &why) {
            LOG(ERROR) << "--summary-json " << shown(path) << " " << why;
            return false;
        };
        std::string why;
        if (!summary_may_replace(path, why)) return refuse(why);
        // A new file needs a folder the saver can make it in, found now rather than after the run.
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 && access(parent_folder(path).c_str(), W_OK | X_OK) != 0)
            return refuse("cannot be made: its folder " + shown(parent_folder(path)) +
                          " cannot be written: " + errno_text(errno));
        if (fileio::same_file(path, report_path_)) return refuse("is the report");
        if (options_.is_given("prepare") && fileio::same_file(path, text("prepare")))
            return refuse("is the signing requests");
        const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
        const std::string name = normal.filename().string();
        const auto ends_with = [&name](const std::string &end) {
            return name.size() > end.size() &&
                   name.compare(name.size() - end.size(), end.size(), end) == 0;
        };
        if (fileio::same_file(normal.parent_path().empty() ? "." : normal.parent_path().string(),
                              shared_.out_dir) &&
            (ends_with(".bin") || ends_with(std::string(".bin") + kUnsignedSuffix) ||
             name == kLockFileName))
            return refuse("is where the run puts an image or its lock");
        run_summary_.path_checked = true;
        return true;
    }

    // The key parsed and refused once, by the code every worker's context is built with, and the
    // record's values shown once (the workers show none).
    // A check never logs in to the token: the login would change its files.
    bool read_signer(const std::string &key, bool check) {
        std::string error;
        image_format::SignerKey &signer = shared_.signer;
        if (token::is_pkcs11_uri(key)) {
            token::PublicKey values;
            const token::PublicKeyLogin login =
                check ? token::PublicKeyLogin::never : token::PublicKeyLogin::when_pin_given;
            if (!token::read_public_key(key, values, error, login)) {
                LOG(ERROR) << "signature key on the token: " << error;
                return false;
            }
            signer = image_format::signer_key_from_big_endian(values.modulus, values.exponent);
            return true;
        }
        if (!image_format::signer_key_from_path("signature_key", key, signer, error)) {
            LOG(ERROR) << error;
            return false;
        }
        return true;
    }

    bool load_firmware() {
        fileio::ReadResult read{};
        const std::string &path = text("ori_firmware");
        const packager::FirmwareRefusal refusal = firmware_.load(path, read);
        std::string why;
        switch (refusal) {
            case packager::FirmwareRefusal::none:
                return true;
            case packager::FirmwareRefusal::open_failed:
            case packager::FirmwareRefusal::read_failed:
                LOG(ERROR) << fileio::read_failure("ori_firmware", path, read);
                return false;
            case packager::FirmwareRefusal::too_short:
                why = "is too short to hold its 48-byte information header";
                break;
            case packager::FirmwareRefusal::too_long:
                why = "is too long: an image must stay below 4 GiB";
                break;
            case packager::FirmwareRefusal::no_memory:
                why = "does not fit in memory";
                break;
            case packager::FirmwareRefusal::wrong_tag:
                why = "has no plain firmware's information header (its tag is not \"DG\")";
                break;
        }
        LOG(ERROR) << "ori_firmware " << fileio::shown_path(path) << " " << why;
        return false;
    }

    bool load_signing_key(const std::string &key, const token::OpenOptions &options) {
        std::string error;
        fileio::ReadResult read{};
        switch (signing_key_.load(key, options, error, read)) {
            case packager::SigningKeyHolder::Loaded::loaded:
                return true;
            case packager::SigningKeyHolder::Loaded::token_refused:
                LOG(ERROR) << "signature key on the token: " << error;
                return false;
            case packager::SigningKeyHolder::Loaded::file_unreadable:
                LOG(ERROR) << fileio::read_failure("signature_key", key, read);
                return false;
        }
        return false;
    }

    bool build_first_context(bool show_values) {
        std::string why;
        first_builder_ = !public_signer_
                             ? packager::ImageBuilder::create(signing_key_.source(),
                                                              *shared_.engine, show_values, &why)
                             : packager::ImageBuilder::create_unsigned(
                                   shared_.signer, *shared_.engine, show_values, &why);
        if (!first_builder_) {
            const std::string &key = text("signature_key");
            LOG(ERROR) << "signature_key "
                       << (token::is_pkcs11_uri(key) ? token::redacted_uri(key)
                                                     : fileio::shown_path(key))
                       << " refused: " << why;
            return false;
        }
        shared_.signing_key = signing_key_.source();
        shared_.plain = firmware_.plain(base_addr_);
        uint8_t header[SECURE_HEADER_BYTES] = {0};
        packager::start_secure_header(firmware_.info_header(), product_id_, header);
        std::copy_n(header, shared_.header_start.size(), shared_.header_start.begin());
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

    bool pin_file_readable(const std::string &uri) const {
        const std::string pin_file = token::pin_source_file(uri);
        if (pin_file.empty()) return true;
        // Only whether it can be read: the bytes, a PIN, are wiped at once.
        bytes::WipedVector pin;
        const fileio::ReadResult read = fileio::read_file(pin_file, 4096, pin.bytes);
        if (read.status == fileio::ReadStatus::read) return true;
        LOG(ERROR) << fileio::read_failure("the token's pin-source file", pin_file, read);
        return false;
    }

    // --check's prepare_output: each of its refusals, found without writing anything. The
    // folder's path must lead to a folder or to where one can be made, no batch may hold its
    // lock, the report (and --prepare's requests) must be one open would take, and is read for
    // --resume and --finish as the run reads it.
    int check_output() {
        protect_inputs();
        std::string reason;
        if (!out_dir_would_work()) return kBatchRefused;
        if (!OutputLock::probe(shared_.out_dir, shard_, reason)) {
            LOG(ERROR) << reason;
            return kBatchRefused;
        }
        if (!report_would_open(report_, report_path_, "report")) return kBatchRefused;
        if (report_.descriptor() >= 0) {
            shared_.protected_files.add_identity(report_.device(), report_.inode(), "the report");
            if ((shared_.resume || shared_.step == Step::finish) && !read_report())
                return kBatchRefused;
        }
        if (shared_.step == Step::prepare) {
            const std::string &path = text("prepare");
            if (!report_would_open(requests_, path, "requests") ||
                !requests_would_not_be_the_report(path) || !read_requests(path))
                return kBatchRefused;
        }
        if (shared_.step == Step::finish && !check_signatures()) return kBatchRefused;
        return kAllOk;
    }

    // The output folder is one, or one can be made where it is missing: the deepest part of its
    // path that exists is a folder that may be written to.
    bool out_dir_would_work() const {
        const std::string &out_dir = shared_.out_dir;
        std::filesystem::path at = out_dir;
        std::error_code error;
        const auto there = [&error](const std::filesystem::path &path) {
            return std::filesystem::exists(std::filesystem::symlink_status(path, error));
        };
        while (!there(at) && at.has_parent_path() && at != at.parent_path()) at = at.parent_path();
        if (!there(at)) at = ".";  // a relative path none of whose parts exists yet
        const std::string where =
            at == std::filesystem::path(out_dir) ? "" : " (its part " + shown(at.string()) + ")";
        if (!std::filesystem::is_directory(at, error)) {
            LOG(ERROR) << "out_dir " << shown(out_dir) << where
                       << " is not a folder and cannot be made one";
            return false;
        }
        if (access(at.c_str(), W_OK | X_OK) != 0) {
            LOG(ERROR) << "out_dir " << shown(out_dir) << where
                       << " cannot be written: " << errno_text(errno);
            return false;
        }
        return true;
    }

    // What open_report or open_requests would refuse, refused without a byte written; a file
    // that is missing must be one the run can make: in the output folder, or in a folder it may
    // write to.
    bool report_would_open(ReportAppender &file, const std::string &path, const char *what) const {
        std::string reason;
        if (!file.open_to_check(path, reason, is_input())) {
            LOG(ERROR) << reason;
            return false;
        }
        if (file.descriptor() >= 0) return true;
        const std::string folder = parent_folder(path);
        if (fileio::same_file(folder, shared_.out_dir)) return true;
        if (access(folder.c_str(), W_OK | X_OK) != 0) {
            LOG(ERROR) << what << " " << shown(path) << " cannot be made: its folder "
                       << shown(folder) << " cannot be written: " << errno_text(errno);
            return false;
        }
        return true;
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
        // Not a refusal: the temporaries stay where they are, as they would without this run.
        if (!find_leftovers(shared_.out_dir, shared_.leftovers))
            LOG(WARNING) << "out_dir " << shown(shared_.out_dir)
                         << ": cannot list it for the temporaries a killed run left, which stay: "
                         << errno_text(errno);
        return kAllOk;
    }

    // What every ok line records as having made its image.
    void bind_release() {
        ReleaseBinding &release = shared_.release;
        const std::vector<uint8_t> &firmware = firmware_.data();
        sha256_digest(firmware.data(), static_cast<uint32_t>(firmware.size()),
                      release.firmware_sha256.data());
        release.product_id = product_id_;
        release.base_addr = base_addr_;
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

    // What the report and the requests must not be: one of the run's inputs.
    ReportAppender::InputCheck is_input() const {
        const ProtectedInputs &inputs = shared_.protected_files;
        return [&inputs](dev_t device, ino_t inode) { return inputs.find(device, inode); };
    }

    // --check's view of the requests (--prepare) being the report, which the run's input check
    // refuses once the report is made: where neither file is there yet, by their paths.
    bool requests_would_not_be_the_report(const std::string &path) const {
        if (requests_.descriptor() >= 0 || report_.descriptor() >= 0 ||
            !fileio::same_file(path, report_path_))
            return true;
        // In the words of the run's refusal (ReportAppender's).
        LOG(ERROR) << "the signing requests " << fileio::shown_path(path)
                   << " is the report, refusing to write to it";
        return false;
    }

    // With --resume, the requests already written, read back as the report is.
    bool read_requests(const std::string &path) {
        int error = 0;
        if (!shared_.resume || requests_.descriptor() < 0 ||
            shared_.requests.read(requests_.descriptor(), error, parse_request_line,
                                  static_cast<size_t>(jobs_)))
            return true;
        LOG(ERROR) << fileio::read_failure("the signing requests", path, error);
        return false;
    }

    bool open_report() {
        std::string reason;
        if (!report_.open(report_path_, reason, is_input())) {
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
        if (!requests_.open(path, reason, is_input())) {
            LOG(ERROR) << reason;
            return false;
        }
        if (requests_.created() && !fileio::flush_folder(parent_folder(path))) {
            LOG(ERROR) << "requests " << shown(path)
                       << ": cannot flush its new entry to disk: " << errno_text(errno);
            return false;
        }
        shared_.protected_files.add_identity(requests_.device(), requests_.inode(),
                                             "the signing requests");
        return read_requests(path);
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
            const std::string path = image_path(shared_.out_dir, row.device) + kUnsignedSuffix;
            std::array<uint8_t, SIGNATURE_BYTES> signature{};
            std::string why;
            if (!read_image(path, image, why) ||
                !split_unsigned(image, shared_.plain.body_len, tail) ||
                !signatures_.find(row.device, signature, why))
                continue;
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
        int error = 0;
        if (!shared_.index.read(report_.descriptor(), error, parse_report_line,
                                static_cast<size_t>(jobs_))) {
            LOG(ERROR) << fileio::read_failure("the report", report_path_, error);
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
        JoinedThreads threads([&queue] { queue.abandon(); });
        for (int i = 0; i < jobs; ++i) {
            threads.start([&] {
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
        threads.join();
        progress.finish();
        if (next == ManifestReader::Next::error) {
            LOG(ERROR) << reader.error();
            return kBatchRefused;
        }
        if (stopped()) return stop_code();
        const AuditCounts counts = tally.counts();
        if (!listing.finish(counts, reason)) {
            LOG(ERROR) << reason;
            return kBatchRefused;
        }
        return counts.complete == counts.devices ? kAllOk : kRowsFailed;
    }

    int package_all() {
        const uint64_t total = rows_selected(summary_.rows, shard_);
        Progress progress(total, isatty(STDERR_FILENO) == 1, shared_.check);
        // --prepare's ok lines are its requests; every failure goes to the report; a check
        // writes none.
        std::optional<ResultRecorder> recorder;
        if (shared_.check) {
            recorder.emplace(progress);
        } else {
            recorder.emplace(report_, progress,
                             shared_.step == Step::prepare ? &requests_ : nullptr);
        }
        ResultRecorder &results = *recorder;
        LastWordsSlot<ResultRecorder>::Set results_set(results_slot_, results);
        const int jobs = jobs_;
        // A few rows a worker, and room for the reader to refill in bulk even for one worker.
        WorkQueue<ManifestRow> queue(std::max<size_t>(static_cast<size_t>(jobs) * 4, 32));

        SaveCommitter committer([&results] { results.write_held(); });
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < jobs; ++i)
            workers.push_back(std::make_unique<Worker>(shared_, results, committer));
        JoinedThreads threads([&queue] { queue.abandon(); });
        for (auto &worker : workers) threads.start([&queue, &worker] { worker->run(queue); });

        std::string changed;
        const bool fed = feed(queue, results, changed);
        if (fed && !stopped()) {
            queue.close();
        } else {
            queue.abandon();
        }
        threads.join();
        workers.clear();
        committer.finish();
        progress.finish();
        results_set.clear();  // every line is written
        run_summary_.counts = progress.counts();
        if (results.run_stopped()) run_summary_.stop_reason = results.stop_reason();

        if (results.broken()) {
            LOG(ERROR) << "report " << shown(report_path_) << ": " << results.broken_reason()
                       << "; the batch stopped";
            return kBatchRefused;
        }
        if (!fed) {
            LOG(ERROR) << changed << "; the batch stopped";
            return kBatchRefused;
        }
        if (shared_.check) return check_verdict(progress.counts());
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
        for (const std::string &path : results.take_removals()) {
            // Not the run's failure: the image is named and reported, the unsigned file is left.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                LOG(WARNING) << "cannot remove the unsigned image " << shown(path)
                             << ", finished now: " << errno_text(errno);
        }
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

    int check_verdict(const ProgressCounts &counts) const {
        if (stopped()) return stop_code();
        LOG(INFO) << "check done: " << counts.done << " of " << counts.total << " rows checked, "
                  << counts.failed << " would fail; nothing written";
        return counts.failed == 0 && counts.done == counts.total ? kAllOk : kRowsFailed;
    }

    // Hands this shard's rows to the workers until the end or a stop. False, with the reason the
    // run must stop, when the manifest is not the one checked.
    bool feed(WorkQueue<ManifestRow> &queue, const ResultRecorder &results, std::string &reason) {
        reason.clear();
        const fileio::Descriptor manifest(open_manifest(text("manifest"), reason));
        if (!manifest.valid()) return false;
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
        return reason.empty();
    }

  public:
    // The second signal's last words, on the stop thread: the report ends with a whole line, the
    // log says why. The recorder's slot stays locked: the run never clears it, and so never
    // destroys the recorder, before the process ends.
    void stop_at_once(int signal_number) {
        if (ResultRecorder *results = results_slot_.take_for_good()) results->close_for_exit();
        LOG(ERROR) << "stopped at once on a second signal " << signal_number
                   << "; run again with --resume to go on";
        google::FlushLogFiles(google::GLOG_INFO);
    }

  private:
    const cmdline::parser &options_;
    const StopRequest &stop_;
    RunSummary &run_summary_;
    int jobs_ = 1;  // the workers: --jobs, or --token-sessions for a token run without it
    bool public_signer_ = false;  // the signer's public key is all the run needs
    Shard shard_;
    ManifestSummary summary_;
    std::string report_path_;
    uint16_t product_id_ = 0;
    uint32_t base_addr_ = DEFAULT_LOAD_ADDR;
    packager::FirmwareFile firmware_;
    packager::SigningKeyHolder signing_key_;
    std::unique_ptr<packager::ImageBuilder> first_builder_;
    OutputLock lock_;
    ReportAppender report_;
    ReportAppender requests_{"the signing requests"};  // --prepare
    SignatureFile signatures_;                         // --finish
    SharedInputs shared_;
    // package_all's recorder while it exists, for the last words.
    LastWordsSlot<ResultRecorder> results_slot_;
};

}  // namespace

namespace {

int run_once(const cmdline::parser &options, RunSummary &summary) {
    // Declared before the stop request: it outlives the stop thread, which ~StopRequest joins
    // (or which ends the process first).
    LastWordsSlot<Run> run_slot;
    try {
        // Before any other thread starts, so that every thread has the stop signals blocked.
        StopRequest stop([&run_slot](int signal_number) {
            if (Run *run = run_slot.take_for_good()) run->stop_at_once(signal_number);
        });
        Run the_run(options, stop, summary);
        const LastWordsSlot<Run>::Set run_set(run_slot, the_run);
        return the_run.execute();
    } catch (const std::exception &error) {  // out of memory, a thread not started, no P-256 group
        // The run is gone, and the stop thread has ended: the log is the main thread's alone.
        LOG(ERROR) << "the batch stopped: " << error.what();
        return kBatchRefused;
    }
}

}  // namespace

int run_batch(const cmdline::parser &options) {
    RunSummary summary;
    const int code = run_once(options, summary);
    // Once the run has ended, the stop thread with it (a stop signal now waits, blocked, for
    // the process's end). Not for a command line refused, as the parser refuses one.
    if (!options.is_given("summary-json") || !summary.path_checked || code == kCommandLineRefused)
        return code;
    // Nothing takes a stop signal any more, and the save may wait: on a FIFO that no one reads
    // yet, a hung file system. A signal now ends the process as it ends any tool's (the saver's
    // temporary goes with it), rather than leave it stoppable by SIGKILL alone.
    stop_signals::unblock_from_now_on();
    std::string reason;
    if (save_summary(options.value_of<std::string>("summary-json"), summary, code, reason))
        return code;
    LOG(ERROR) << reason;
    // A script that asked for the summary must not read success without it.
    return code == kAllOk || code == kRowsFailed ? kBatchRefused : code;
}

}  // namespace batch
