// The quorvex-batch entry point and the batch run: one secure image per manifest row, made by
// worker threads that share the loaded firmware and signing key. The run and its row messages
// live in this file so that glog names their lines "main.cpp".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <mbedtls/sha256.h>

#include <batch/manifest_file.h>
#include <batch/manifest_reader.h>
#include <batch/manifest_scan.h>
#include <batch/option_table.h>
#include <batch/progress.h>
#include <batch/public_key.h>
#include <batch/report_file.h>
#include <batch/report_index.h>
#include <batch/report_line.h>
#include <batch/row_check.h>
#include <batch/save_committer.h>
#include <batch/shard.h>
#include <batch/work_queue.h>
#include <cmdline/cmdline.h>
#include <image/file_io.h>
#include <image/same_file.h>
#include <image/standard_streams.h>
#include <logging/logging_setup.h>
#include <packager/firmware_packager.h>
#include <token/token_key.h>

namespace {

constexpr int kAllOk = 0;
constexpr int kRowsFailed = 2;
constexpr int kBatchRefused = 3;  // before any image, or the run could not go on
constexpr int kCommandLineRefused = 1;

static_assert(static_cast<size_t>(batch::kMaxJobs) + batch::kMaxPendingSaves <=
                  static_cast<size_t>(image_io::kMaxSavesUnderWay),
              "a temporary for each worker's image and for each one waiting for its commit");

using Digest = std::array<uint8_t, 32>;

// Digest of the pieces of one file, in order.
Digest sha256_of(const std::vector<image_io::Piece> &pieces) {
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    mbedtls_sha256_starts_ret(&context, 0);
    for (const image_io::Piece &piece : pieces) {
        mbedtls_sha256_update_ret(&context, piece.data, piece.length);
    }
    Digest digest{};
    mbedtls_sha256_finish_ret(&context, digest.data());
    mbedtls_sha256_free(&context);
    return digest;
}

// The SHA-256 of the file at path, or nothing when it cannot be read whole.
std::optional<Digest> file_sha256(const std::string &path) {
    image_io::InputFile file;
    if (!file.open(path) || file.size() > SIZE_MAX) return std::nullopt;
    try {
        std::vector<uint8_t> contents(static_cast<size_t>(file.size()));
        if (!file.read_from_start(contents.data(), contents.size())) return std::nullopt;
        return sha256_of({{contents.data(), contents.size()}});
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

struct FileIdentity {
    dev_t device;
    ino_t inode;
    std::string what;  // "the manifest", for the reason
};

// Hidden temporaries a killed run left beside the images (".NAME.bin.XXXXXX"), by image name;
// removed when this run makes that device's image. Only this shard's devices are touched, so
// other shards writing into the same folder keep theirs.
using Leftovers = std::unordered_map<std::string, std::vector<std::string>>;

Leftovers find_leftovers(const std::string &out_dir) {
    Leftovers leftovers;
    DIR *dir = opendir(out_dir.c_str());
    if (dir == nullptr) return leftovers;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // "." + image name + "." + six characters of mkstemp's.
        if (name.size() < 1 + 5 + 7 || name[0] != '.') continue;
        const size_t dot = name.size() - 7;
        if (name[dot] != '.' || name.compare(dot - 4, 4, ".bin") != 0) continue;
        leftovers[name.substr(1, dot - 1)].push_back(name);
    }
    closedir(dir);
    return leftovers;
}

// What every worker reads and nothing changes once the workers run.
struct Batch {
    std::string out_dir;
    bool resume = false;
    batch::ReportIndex index;
    Leftovers leftovers;
    std::vector<FileIdentity> protected_files;
    const FirmwarePackager *loaded = nullptr;
};

// What the workers share and change: the report, under its lock, and the counts.
class Outcome {
  public:
    Outcome(batch::ReportAppender &report, batch::Progress &progress)
        : report_(report), progress_(progress) {}

    void failed(const batch::ManifestRow &row, const std::string &reason) {
        LOG(ERROR) << reason;
        batch::ReportEntry entry;
        entry.device = row.device;
        entry.status = batch::DeviceStatus::failed;
        entry.error = reason;
        append(entry);
        progress_.count_failed();
    }
    void ok(const batch::ReportEntry &entry) {
        append(entry);
        progress_.count_done();
    }
    void skipped() { progress_.count_skipped(); }

    // Set when the report can no longer be written: the run stops.
    bool broken() const { return broken_.load(); }
    const std::string &broken_reason() const { return broken_reason_; }

  private:
    void append(const batch::ReportEntry &entry) {
        const std::string line = batch::report_line(entry);
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_) return;
        std::string reason;
        if (!report_.append(line, reason)) {
            broken_reason_ = reason;
            broken_ = true;
        }
    }

    batch::ReportAppender &report_;
    batch::Progress &progress_;
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    std::string broken_reason_;  // written once under the lock, read after the workers end
};

// One worker: its own packager (random numbers, point, output buffers, signing context) over
// the shared inputs.
class Worker {
  public:
    Worker(const Batch &batch, Outcome &outcome, batch::SaveCommitter &committer)
        : batch_(batch), outcome_(outcome), committer_(committer) {
        packager_.CollectMessages(&errors_);
        packager_.ShareInputsOf(*batch.loaded);
        // libcrypto signs and multiplies: several times faster per image than mbedTLS.
        packager_.UseEngine(FirmwarePackager::Engine::openssl);
        // Built here, on the main thread, before any worker runs: the token key's setup is not
        // documented as safe to call from several threads at once.
        // The loaded packager has shown the key record's values once already.
        if (!packager_.PrepareSigning(false)) throw std::runtime_error(errors_);
    }

    void run(batch::WorkQueue<batch::ManifestRow> &queue) {
        batch::ManifestRow row;
        while (queue.pop(row)) {
            package(row);
            packager_.WipeImageSecrets();
        }
    }

  private:
    // A packager error for this row, with the row named the way the row checks name it.
    std::string reason(const batch::ManifestRow &row, const std::string &what) const {
        return batch::row_label(row) + ": device " + row.device + ": " + what;
    }

    // Why the file at the image's path must not be replaced, or empty. Only a regular file of
    // the batch's own is replaced: a link would send the image out of the folder, a FIFO or a
    // device would be written in place, and an input or the report would be destroyed.
    std::string in_the_way(const std::string &image) const {
        struct stat st;
        if (lstat(image.c_str(), &st) != 0) return {};
        if (S_ISLNK(st.st_mode)) return "is a symbolic link, refusing to follow it";
        if (!S_ISREG(st.st_mode)) return "is not a regular file, refusing to replace it";
        for (const FileIdentity &file : batch_.protected_files) {
            if (file.device == st.st_dev && file.inode == st.st_ino) {
                return "is " + file.what + ", refusing to overwrite it";
            }
        }
        return {};
    }

    void package(const batch::ManifestRow &row) {
        batch::DeviceKey key;
        const std::string problem = batch::check_row(row, key);
        if (!problem.empty()) return outcome_.failed(row, problem);

        const std::string image = batch_.out_dir + "/" + row.device + ".bin";
        const auto leftover = batch_.leftovers.find(row.device + ".bin");
        if (leftover != batch_.leftovers.end()) {
            for (const std::string &name : leftover->second) {
                unlink((batch_.out_dir + "/" + name).c_str());
            }
        }

        if (batch_.resume) {
            const std::optional<Digest> recorded = batch_.index.ok_image_sha256(row.device);
            if (recorded && file_sha256(image) == recorded) return outcome_.skipped();
        }
        if (key.source == batch::KeySource::public_key) {
            packager_.SetFirmwarePublicPoint(key.point.x.data(), key.point.y.data());
        } else if (!packager_.LoadFirmwareKey(row.firmware_key)) {
            return outcome_.failed(
                row, reason(row, "firmware_key " + row.firmware_key + ": " + errors_));
        }
        if (!packager_.DrawRandNumber() || !packager_.EncryptAndSign()) {
            return outcome_.failed(row, reason(row, errors_));
        }
        const std::string obstacle = in_the_way(image);
        if (!obstacle.empty()) return outcome_.failed(row, reason(row, image + " " + obstacle));

        const std::vector<image_io::Piece> pieces = packager_.SecureImagePieces();
        batch::ReportEntry entry;
        entry.device = row.device;
        entry.status = batch::DeviceStatus::ok;
        entry.image = image;
        entry.bytes = packager_.output_len() + packager_.secure_header().size();
        entry.sha256 = sha256_of(pieces);  // the bytes the saver writes
        std::memcpy(entry.record_sha256.data(), packager_.record_sha256(),
                    entry.record_sha256.size());

        // A link put at the image's path after the check above is replaced, never followed.
        auto staged = std::make_unique<image_io::StagedSave>();
        const image_io::SaveResult written =
            staged->stage(image, pieces, FirmwarePackager::kSecureImageMode, true,
                          image_io::StagedSave::Links::replace);
        if (written.status != image_io::SaveStatus::saved)
            return outcome_.failed(row, reason(row, image_io::save_failure(image, written)));
        // The report line follows once the image is on disk and in place.
        const std::string failure_prefix = reason(row, "");
        Outcome &outcome = outcome_;
        committer_.submit(std::move(staged), [&outcome, row, entry = std::move(entry),
                                              failure_prefix](const image_io::SaveResult &saved) {
            if (saved.status == image_io::SaveStatus::saved) return outcome.ok(entry);
            outcome.failed(row, failure_prefix + image_io::save_failure(entry.image, saved));
        });
    }

    const Batch &batch_;
    Outcome &outcome_;
    batch::SaveCommitter &committer_;
    std::string errors_;
    FirmwarePackager packager_;
};

// Waits until the folder's entries (the images' renames) are on disk.
bool flush_folder(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return ok;
}

uint64_t rows_selected(uint64_t rows, const batch::Shard &shard) {
    return rows / shard.count + (shard.index < rows % shard.count ? 1 : 0);
}

// Everything that can refuse the whole batch, checked before any image is made.
class Run {
  public:
    explicit Run(const cmdline::parser &options) : options_(options) {}

    int execute() {
        const int refused = prepare();
        if (refused != kAllOk) return refused;
        return package_all();
    }

  private:
    const std::string &text(const char *name) const { return options_.value_of<std::string>(name); }

    int prepare() {
        if (options_.is_given("shard")) {
            std::string reason;
            const std::optional<batch::Shard> shard = batch::parse_shard(text("shard"), reason);
            if (!shard) {
                LOG(ERROR) << "--shard " << text("shard") << ": " << reason;
                return kCommandLineRefused;
            }
            shard_ = *shard;
        }
        if (!loaded_.SetProductId(static_cast<uint32_t>(options_.value_of<int>("product_id")))) {
            LOG(ERROR) << "product_id is wrong!";
            return kCommandLineRefused;
        }
        if (options_.is_given("base_addr") && !loaded_.ParseBaseAddr(text("base_addr"))) {
            return kCommandLineRefused;
        }
        batch_.out_dir = text("out_dir");
        batch_.resume = options_.is_given("resume");
        report_path_ =
            options_.is_given("report") ? text("report") : batch_.out_dir + "/report.jsonl";

        std::string reason;
        if (!batch::scan_manifest(text("manifest"), summary_, reason)) {
            LOG(ERROR) << reason;
            return kBatchRefused;
        }
        if (!loaded_.LoadFirmware(text("ori_firmware"))) {
            LOG(ERROR) << "ori_firmware " << text("ori_firmware") << " refused";
            return kBatchRefused;
        }
        if (!loaded_.LoadSignatureKey(text("signature_key")) || !loaded_.PrepareSigning()) {
            LOG(ERROR) << "signature_key refused";
            return kBatchRefused;
        }
        if (!report_is_separate() || !report_is_writable_kind()) return kBatchRefused;
        if (!make_out_dir()) return kBatchRefused;
        if (batch_.resume && !read_report()) return kBatchRefused;
        if (!report_.open(report_path_, reason)) {
            LOG(ERROR) << "report " << report_path_ << ": " << reason;
            return kBatchRefused;
        }
        protect("the manifest", text("manifest"));
        protect("the firmware", text("ori_firmware"));
        if (!token::is_pkcs11_uri(text("signature_key")))
            protect("the signature key", text("signature_key"));
        protect("the report", report_path_);
        if (batch_.resume) batch_.leftovers = find_leftovers(batch_.out_dir);
        batch_.loaded = &loaded_;
        return kAllOk;
    }

    // The report is appended to while the inputs are read: it must be none of them.
    bool report_is_separate() const {
        for (const char *name : {"manifest", "ori_firmware", "signature_key"}) {
            const std::string &value = text(name);
            if (token::is_pkcs11_uri(value)) continue;
            if (image_io::same_file(report_path_, value)) {
                LOG(ERROR) << "report " << report_path_ << " is the same file as " << name << " "
                           << value << ", refusing to overwrite it!";
                return false;
            }
        }
        return true;
    }

    // A FIFO or socket as the report would block the batch once its buffer is full and nobody
    // reads; a regular file (or a device such as /dev/null) never does.
    bool report_is_writable_kind() const {
        struct stat st;
        if (stat(report_path_.c_str(), &st) != 0 ||
            (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)))
            return true;
        LOG(ERROR) << "report " << report_path_
                   << " is a FIFO or a socket; give a regular file (and follow it with tail -f)";
        return false;
    }

    bool make_out_dir() const {
        std::error_code error;
        std::filesystem::create_directories(batch_.out_dir, error);
        if (!std::filesystem::is_directory(batch_.out_dir, error)) {
            LOG(ERROR) << "out_dir " << batch_.out_dir << " is not a folder and cannot be made one";
            return false;
        }
        if (access(batch_.out_dir.c_str(), W_OK | X_OK) != 0) {
            LOG(ERROR) << "out_dir " << batch_.out_dir
                       << " cannot be written: " << std::strerror(errno);
            return false;
        }
        return true;
    }

    bool read_report() {
        const int fd = open(report_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) return true;  // nothing done yet
            LOG(ERROR) << "report " << report_path_ << ": " << std::strerror(errno);
            return false;
        }
        struct stat st;
        std::string reason;
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (!ok) {
            reason = "not a regular file";
        } else {
            ok = batch_.index.read(fd, reason);
        }
        close(fd);
        if (!ok) LOG(ERROR) << "report " << report_path_ << ": " << reason;
        return ok;
    }

    void protect(const char *what, const std::string &path) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            batch_.protected_files.push_back({st.st_dev, st.st_ino, what});
    }

    int package_all() {
        const uint64_t total = rows_selected(summary_.rows, shard_);
        batch::Progress progress(total, isatty(STDERR_FILENO) == 1);
        Outcome outcome(report_, progress);
        const int jobs = options_.value_of<int>("jobs");
        batch::WorkQueue<batch::ManifestRow> queue(static_cast<size_t>(jobs) * 4);

        batch::SaveCommitter committer;
        std::vector<std::unique_ptr<Worker>> workers;
        std::vector<std::thread> threads;
        for (int i = 0; i < jobs; ++i)
            workers.push_back(std::make_unique<Worker>(batch_, outcome, committer));
        for (auto &worker : workers)
            threads.emplace_back([&queue, &worker] { worker->run(queue); });

        const std::string stopped = feed(queue, outcome);
        if (stopped.empty()) {
            queue.close();
        } else {
            queue.abandon();
        }
        for (std::thread &thread : threads) thread.join();
        workers.clear();
        committer.finish();
        progress.finish();

        if (outcome.broken()) {
            LOG(ERROR) << "report " << report_path_ << ": " << outcome.broken_reason()
                       << "; the batch stopped";
            return kBatchRefused;
        }
        if (!stopped.empty()) {
            LOG(ERROR) << stopped << "; the batch stopped";
            return kBatchRefused;
        }
        // Each image was on disk before its line; the renames and the lines follow now, so that
        // a run that exits with success has everything it reports on disk.
        if (!flush_folder(batch_.out_dir)) {
            const int error = errno;
            LOG(ERROR) << "out_dir " << batch_.out_dir
                       << ": cannot flush it to disk: " << std::strerror(error);
            return kBatchRefused;
        }
        std::string unflushed;
        if (!report_.flush(unflushed)) {
            LOG(ERROR) << "report " << report_path_ << ": " << unflushed;
            return kBatchRefused;
        }
        const batch::ProgressCounts counts = progress.counts();
        LOG(INFO) << "batch done: " << counts.done << " of " << counts.total << ", "
                  << counts.failed << " failed, " << counts.skipped << " already done";
        return counts.failed == 0 && counts.done == counts.total ? kAllOk : kRowsFailed;
    }

    // Hands this shard's rows to the workers; the reason the run must stop, or empty.
    std::string feed(batch::WorkQueue<batch::ManifestRow> &queue, const Outcome &outcome) {
        std::string reason;
        const int fd = batch::open_manifest(text("manifest"), reason);
        if (fd < 0) return reason;
        // The rows must be those the check read: the same file, untouched since, to its end.
        const auto unchanged = [&] {
            batch::ManifestStamp now;
            return batch::stamp_manifest(fd, now) && now == summary_.stamp;
        };
        const std::string changed =
            "manifest " + text("manifest") + " changed while the batch read it";
        uint64_t rows = 0;
        if (!unchanged()) {
            reason = changed;
        } else {
            batch::ManifestReader reader(fd);
            batch::ManifestRow row;
            batch::ManifestReader::Next next;
            while ((next = reader.next(row)) == batch::ManifestReader::Next::row) {
                ++rows;
                if (outcome.broken()) break;
                if (shard_.selects(row.index) && !queue.push(std::move(row))) break;
            }
            if (next == batch::ManifestReader::Next::error) reason = reader.error();
        }
        if (reason.empty() && !outcome.broken() && (rows != summary_.rows || !unchanged()))
            reason = changed;
        close(fd);
        return reason;
    }

    const cmdline::parser &options_;
    batch::Shard shard_;
    batch::ManifestSummary summary_;
    std::string report_path_;
    FirmwarePackager loaded_;
    batch::ReportAppender report_;
    Batch batch_;
};

}  // namespace

int main(int argc, char **argv) {
    // Before any file is opened, so that none of them can become the console.
    if (!image_io::ensure_standard_descriptors()) return kBatchRefused;
    setup_logging();
    int code;
    {
        cmdline::parser parser;
        batch::register_batch_options(parser);
        parser.parse_or_exit(argc, argv);
        try {
            code = Run(parser).execute();
        } catch (const std::exception &error) {  // out of memory, or no P-256 group to load
            LOG(ERROR) << "the batch stopped: " << error.what();
            code = kBatchRefused;
        }
    }
    google::ShutdownGoogleLogging();  // flushes the buffered INFO lines
    return code;
}
