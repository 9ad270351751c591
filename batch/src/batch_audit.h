// The audit of a finished batch: for every selected device of the manifest, whether the folder's
// reports (every shard's) hold a last ok line made from this release, and whether the image in
// place is that line's and holds up as the device's loader would check it: the release's header
// fields, its signer record, the signature under that record, and for a device whose key file
// the manifest names, the decryption to the firmware. The report is a claim; the images are what
// ships, so they are checked themselves, by a library that did not make them (Nettle: the points
// and the signature). The last step of every multi-machine recipe: a job array
// that lost one task exits 0 for the others, the audit does not.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <cipher/engine.h>

#include "batch/manifest_reader.h"
#include "batch/progress.h"
#include "batch/report_index.h"
#include "batch/report_line.h"
#include "device_key.h"
#include "image_in_place.h"

namespace batch {

// What the audit says of a device, in the order of its listing's words.
enum class AuditState { complete, missing, failed, stale, invalid };

// "missing", "failed", "stale", "invalid" ("complete" is never listed).
const char *audit_state_name(AuditState state);

struct AuditVerdict {
    AuditState state = AuditState::complete;
    std::string why;  // empty for complete and missing
};

struct AuditCounts {
    uint64_t devices = 0;  // selected rows
    uint64_t complete = 0;
    uint64_t missing = 0;  // no line at all
    uint64_t failed = 0;   // the last line failed, or the row cannot be made
    uint64_t stale = 0;    // an ok line for another release, or the image is not the one recorded
    uint64_t invalid = 0;  // the image is the one recorded but does not hold up as the release's
};

// Whether a file name in an output folder is one of the batch's reports: report.jsonl or
// report-I-of-N.jsonl.
bool is_report_name(const std::string &name);

// One worker's working room: the image read back, a buffer to encrypt the firmware again, the
// device key of a firmware_key row (wiped when it takes the next).
struct AuditRoom {
    std::vector<uint8_t> image;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> signed_tail;
    DeviceTarget device;
};

class Auditor {
  public:
    // release: this run's binding, device_key_sha256 left zero; release_image: what every image
    // holds; engine: the run's, for the row checks and the key fingerprints.
    Auditor(const ReleaseBinding &release, const ReleaseImage &release_image, std::string out_dir,
            const firmwareCipher_engine_ops &engine);

    // Reads every report in the folder, and extra (a report named with -r) when not empty, each
    // parsed on up to threads threads. False, reason set, when one cannot be read.
    bool read_reports(const std::string &extra, size_t threads, std::string &reason);

    // One row's verdict. May run in several threads at once, each with its own room.
    AuditVerdict audit(const ManifestRow &row, AuditRoom &room) const;

  private:
    AuditVerdict check_image(const ManifestRow &row, const std::vector<OkImage> &recorded,
                             AuditRoom &room) const;

    ReleaseBinding release_;
    ReleaseImage release_image_;
    std::string out_dir_;
    const firmwareCipher_engine_ops &engine_;
    const firmwareCipher_engine_ops &checker_;  // Nettle: the library that made no image
    std::vector<ReportIndex> reports_;
};

// Counts from several threads.
class AuditTally {
  public:
    void count(AuditState state);
    AuditCounts counts() const;

  private:
    std::array<std::atomic<uint64_t>, 5> by_state_{};
};

// The audit's summary line: "audit: 996 of 1000 complete, 1 missing, 1 failed, 2 stale, 0 invalid".
std::string audit_summary(const AuditCounts &counts);

// The audit's standard output: a line for each device that is not complete ("missing DEVICE",
// "failed DEVICE: why", ...) in the manifest's order, whichever worker finished it first, then the
// summary; or, in JSON, one object with the same devices and the counts. Outside text escaped.
class AuditListing {
  public:
    AuditListing(Progress &progress, bool json) : progress_(progress), json_(json) {}

    // The verdict of the selected row number sequence (0, 1, 2, ... in the manifest's order).
    void put(uint64_t sequence, const std::string &device, const AuditVerdict &verdict);
    // After the last put: the summary, or the JSON object. False with the reason when standard
    // output did not take all of the listing (a full disk, a closed pipe): findings lost.
    bool finish(const AuditCounts &counts, std::string &reason);

  private:
    void write(const std::string &device, const AuditVerdict &verdict);
    void print(const std::string &text);

    Progress &progress_;
    const bool json_;
    std::mutex mutex_;  // all below; Progress's is taken under it, to write
    uint64_t next_ = 0;
    std::map<uint64_t, std::pair<std::string, AuditVerdict>> waiting_;  // rows after a gap
    nlohmann::json listed_ = nlohmann::json::array();
    int print_error_ = 0;  // the first failed write's errno
};

}  // namespace batch
