// The audit of a finished batch: for every selected device of the manifest, whether the folder's
// reports (every shard's) hold a last ok line made from this release, and whether the image in
// place still has that line's digest. The last step of every multi-machine recipe: a job array
// that lost one task exits 0 for the others, the audit does not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/manifest_reader.h"
#include "batch/report_index.h"
#include "batch/report_line.h"
#include "device_key.h"

namespace batch {

struct AuditCounts {
    uint64_t devices = 0;  // selected rows
    uint64_t complete = 0;
    uint64_t missing = 0;  // no line at all
    uint64_t failed = 0;   // the last line failed, or the row cannot be made
    uint64_t stale = 0;    // an ok line for another release, or the image changed on disk
};

// Whether a file name in an output folder is one of the batch's reports: report.jsonl or
// report-I-of-N.jsonl.
bool is_report_name(const std::string &name);

class Auditor {
  public:
    // release: this run's binding, device_key_sha256 left zero.
    Auditor(const ReleaseBinding &release, std::string out_dir);

    // Reads every report in the folder, and extra (a report named with -r) when not empty.
    // False, reason set, when one cannot be read.
    bool read_reports(const std::string &extra, std::string &reason);

    // Classifies one row; a row that is not complete gets one line on standard output
    // ("missing DEVICE", "failed DEVICE: why", "stale DEVICE: why").
    void audit(const ManifestRow &row);

    AuditCounts counts() const { return counts_; }

  private:
    void report(const char *state, const std::string &device, const std::string &why);

    ReleaseBinding release_;
    std::string out_dir_;
    std::vector<ReportIndex> reports_;
    DeviceTarget device_;  // reads firmware_key rows' scalars, for their points
    AuditCounts counts_;
};

}  // namespace batch
