// The batch's workers: each owns an image builder (its signing context), its random numbers, its
// device key and its output buffers over the inputs every image shares, and makes the images of
// the rows it takes. What they share and change is the ResultRecorder: the report under its
// lock, and the counts.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <entropy/random_source.h>
#include <image/image_format.h>
#include <image/signer_key.h>
#include <packager/image_builder.h>

#include "batch/manifest_reader.h"
#include "batch/progress.h"
#include "batch/report_file.h"
#include "batch/report_index.h"
#include "batch/report_line.h"
#include "batch/save_committer.h"
#include "batch/stop_request.h"
#include "batch/work_queue.h"
#include "device_key.h"
#include "image_in_place.h"
#include "protected_inputs.h"

namespace batch {

// Hidden temporaries a killed run left beside the images, by image name; removed when this run
// makes or keeps that device's image. Only this shard's devices are touched, so that other
// shards writing into the same folder keep theirs.
using Leftovers = std::unordered_map<std::string, std::vector<std::string>>;
Leftovers find_leftovers(const std::string &out_dir);

// What a run does with each row: make its image, or one of two-step signing's steps (the
// unsigned image and its signing request; the image from the outside signer's signature).
enum class Step { make, prepare, finish };

class SignatureFile;

// What every worker reads and nothing changes once the workers run.
struct SharedInputs {
    Step step = Step::make;
    image_format::SignerKey signer;             // two-step: the signer's public key
    const SignatureFile *signatures = nullptr;  // --finish
    ReportIndex requests;                       // --prepare --resume: the requests made before
    std::string out_dir;
    bool resume = false;
    ReportIndex index;
    Leftovers leftovers;
    ProtectedInputs protected_files;
    ReleaseBinding release;  // device_key_sha256 left zero: each row has its own
    packager::SigningKeySource signing_key;
    packager::PlainFirmware plain;
    // The run's engine, chosen once: every image's P-256 work, its signature and the row checks.
    const firmwareCipher_engine_ops *engine = nullptr;
    ReleaseImage release_image;  // what --resume checks of an image in place
    // What every secure header starts with: the information header, the marker, the fixed value
    // and the product id.
    std::array<uint8_t, SH_CIPHER_HEADER_END> header_start{};
    const StopRequest *stop = nullptr;
};

// This many images in a row that fail in the engine (a multiplication, a signature or its check,
// a point the proof refuses) stop the run: a library that fails every image would otherwise
// write a failed line for every device of the release.
constexpr int kEngineFailuresToStop = 3;

// Each device's result, as the report's line and in the progress counts.
class ResultRecorder {
  public:
    // ok_lines: where the ok lines go, when not to the report (--prepare's requests).
    ResultRecorder(ReportAppender &report, Progress &progress, ReportAppender *ok_lines = nullptr)
        : report_(report),
          progress_(progress),
          ok_lines_(ok_lines != nullptr ? *ok_lines : report) {}

    void failed(const ManifestRow &row, const std::string &reason);
    // A failed line for an image the engine failed, counted: kEngineFailuresToStop of them with
    // no image built in between (engine_worked) stop the run (stop_run).
    void engine_failed(const ManifestRow &row, const std::string &reason);
    void engine_worked() { engine_failures_in_a_row_.store(0); }
    // An image made and in place, with its report_line. The line is held until write_held: the
    // lines of a group of saves go in one write, not one each.
    void ok(const std::string &line);
    // An ok line whose unsigned image (two-step signing) is to go once the report is on disk:
    // removed any earlier, a run killed before its line was written would lose it.
    void ok_then_remove(const std::string &line, const std::string &unsigned_path);
    // The unsigned images whose ok lines were written, for the run to remove after its flush.
    std::vector<std::string> take_removals();
    void write_held();
    void skipped() { progress_.count_skipped(); }
    void remade() { progress_.count_remade(); }

    // Set when the report can no longer be written: the run stops.
    bool broken() const { return broken_.load(); }
    const std::string &broken_reason() const { return broken_reason_; }
    // The run cannot go on for a reason of its own (the random source, the engine): no new row
    // is taken, what is under way is finished, and the batch exits 3 with the first reason.
    void stop_run(const std::string &reason);
    bool run_stopped() const { return run_stopped_.load(); }
    std::string stop_reason() const;
    // Either: the workers take no further row.
    bool must_stop() const { return broken() || run_stopped(); }

    // For a process about to end at once: waits for a line being written, and lets no other
    // start, so that the report ends with a whole line.
    void close_for_exit();

  private:
    void append(const ReportEntry &entry);
    void write_locked(ReportAppender &to, const std::string &lines);

    ReportAppender &report_;
    Progress &progress_;
    ReportAppender &ok_lines_;
    std::mutex mutex_;
    std::atomic<bool> broken_{false};
    std::atomic<int> engine_failures_in_a_row_{0};
    std::atomic<bool> run_stopped_{false};
    mutable std::mutex stop_mutex_;
    std::string stop_reason_;  // the first reason, under stop_mutex_
    bool closed_ = false;
    std::string held_;                        // whole lines of ok images, not yet written
    std::vector<std::string> held_removals_;  // with those lines
    std::vector<std::string> removals_;       // with lines written
    std::string broken_reason_;  // written once under the lock, read after the workers end
};

class Worker {
  public:
    // Built on the main thread, before any worker runs, so that a signing context that cannot be
    // built stops the run before any image. Throws std::runtime_error then.
    Worker(const SharedInputs &shared, ResultRecorder &results, SaveCommitter &committer);

    void run(WorkQueue<ManifestRow> &queue);

  private:
    // The row's device, read and fingerprinted, and the binding of its image: false when the
    // row failed (its line written).
    bool take_device(const ManifestRow &row, ReleaseBinding &release);
    // The image's path in the folder, and its name there.
    std::string image_path(const ManifestRow &row) const;
    // Stages pieces at path, checked as every image of the batch is, and hands them to the
    // committer: once named, line goes to the results (and remove_after_flush, when given, is
    // removed once the run's report is on disk).
    void save(const ManifestRow &row, const std::string &path,
              const std::vector<fileio::Piece> &pieces, std::string line,
              std::string remove_after_flush = {});
    // The image in place is already the one a last ok line of this release records.
    bool image_in_place(const ManifestRow &row, const std::string &image,
                        const ReleaseBinding &release, const ReportIndex &index);
    void prepare(const ManifestRow &row);
    void finish(const ManifestRow &row);
    bool built_or_reported(const ManifestRow &row, const packager::BuildResult &built);
    bool unsigned_in_place(const ManifestRow &row, const std::string &path,
                           const ReleaseBinding &release);
    bool split_unsigned(std::vector<uint8_t> &file, std::vector<uint8_t> &tail) const;
    std::string reason(const ManifestRow &row, const std::string &what) const;
    bool stopping() const {
        return (shared_.stop != nullptr && shared_.stop->requested()) || results_.must_stop();
    }
    void remove_leftovers(const std::string &image_name) const;
    bool already_done(const ManifestRow &row, const std::string &image,
                      const ReleaseBinding &release);
    void package(const ManifestRow &row);

    const SharedInputs &shared_;
    ResultRecorder &results_;
    SaveCommitter &committer_;
    std::string refusal_;  // why builder_ could not be made
    std::unique_ptr<packager::ImageBuilder> builder_;
    DeviceTarget device_;
    entropy::ScalarSource random_source_;
    bytes::Scalar random_;
    std::vector<uint8_t> output_;
    std::array<uint8_t, SECURE_HEADER_BYTES> secure_header_{};
    std::vector<uint8_t> in_place_;       // an image read back (--resume, --finish)
    std::vector<uint8_t> unsigned_tail_;  // the tail behind an unsigned image
};

// An unsigned image's name: DEVICE.bin.unsigned, beside the image it becomes.
constexpr char kUnsignedSuffix[] = ".unsigned";

}  // namespace batch
