// The batch's workers: each owns an image builder (its signing context), its random numbers, its
// device key and its output buffers over the inputs every image shares (shared_inputs.h), and
// makes the images of the rows it takes. What they share and change is the ResultRecorder.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <entropy/random_source.h>
#include <image/image_format.h>
#include <packager/image_builder.h>

#include "batch/manifest_reader.h"
#include "batch/report_index.h"
#include "batch/report_line.h"
#include "batch/save_committer.h"
#include "batch/work_queue.h"
#include "device_key.h"
#include "result_recorder.h"
#include "shared_inputs.h"

namespace batch {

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
    std::string reason(const ManifestRow &row, const std::string &what) const;
    bool stopping() const {
        return (shared_.stop != nullptr && shared_.stop->requested()) || results_.must_stop();
    }
    void remove_leftovers(const std::string &image_name) const;
    bool already_done(const ManifestRow &row, const std::string &image,
                      const ReleaseBinding &release);
    void package(const ManifestRow &row);
    void check_replaceable(const ManifestRow &row, const std::string &path);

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
