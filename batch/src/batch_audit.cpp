/*
 * Judges the devices of a finished batch by their report lines and the images on disk, and prints
 * those that fall short. An Auditor first loads the reports; after that its const audit can run in
 * many threads, each with its own AuditRoom, and goes on to the image only when a report line
 * matches this release. Verdicts then go two ways: AuditTally adds them up without a lock, while
 * AuditListing puts them back in manifest order. The listing's finish comes last, once the workers
 * are joined and the counts are final.
 */
#include "batch_audit.h"

#include <fileio/descriptor.h>
#include <fileio/file_io.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>

#include "batch/row_check.h"
#include "device_key.h"
#include "folder_entries.h"

namespace batch {

namespace {

bool all_digits(const std::string &text) {
    // Empty text is refused, since all_of alone would accept it. The cast keeps bytes above 127
    // from reaching isdigit as negative values, which is undefined.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Reads the report at path into index; a link or anything but a regular file is refused.
bool read_report(const std::string &path, ReportIndex &index, size_t threads, std::string &reason) {
    fileio::Descriptor report;
    struct stat st;
    const fileio::ReadResult opened = fileio::open_regular_file(path, report, st, false);
    if (opened.status != fileio::ReadStatus::read) {
        reason = fileio::read_failure("the report", path, opened);
        return false;
    }
    int error = 0;
    if (!index.read(report.get(), error, parse_report_line, threads)) {
        reason = fileio::read_failure("the report", path, error);
        return false;
    }
    return true;
}

}  // namespace

bool is_report_name(const std::string &name) {
    if (name == "report.jsonl") return true;
    const std::string prefix = "report-";
    const std::string suffix = ".jsonl";
    // The length test comes first, so the subtractions below cannot wrap and prefix and suffix
    // cannot overlap: "report-.jsonl" has 13 characters, 7 + 6, and is refused for its empty
    // middle.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix))
        return false;
    const std::string middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // "report-3-of-8.jsonl" leaves "3-of-8", split into "3" and "8". Only digits are asked for,
    // not that the index fits the count; "1-of-2-of-3" fails, as "2-of-3" is not all digits.
    const size_t of = middle.find("-of-");
    return of != std::string::npos && all_digits(middle.substr(0, of)) &&
           all_digits(middle.substr(of + 4));
}

const char *audit_state_name(AuditState state) {
    switch (state) {
        case AuditState::complete:
            return "complete";
        case AuditState::missing:
            return "missing";
        case AuditState::failed:
            return "failed";
        case AuditState::stale:
            return "stale";
        case AuditState::invalid:
            return "invalid";
    }
    return "";
}

Auditor::Auditor(const ReleaseBinding &release, const ReleaseImage &release_image,
                 std::string out_dir, const firmwareCipher_engine_ops &engine)
    : release_(release),
      release_image_(release_image),
      out_dir_(std::move(out_dir)),
      engine_(engine),
      checker_(*firmwareCipher_engine_ops_of(FIRMWARE_CIPHER_ENGINE_NETTLE)) {}

// Must finish before the first audit call, which reads reports_ without a lock. The indexes are
// kept in the sorted order of their paths.
bool Auditor::read_reports(const std::string &extra, size_t threads, std::string &reason) {
    std::set<std::string> paths;  // sorted, and -r naming a folder's own report reads it once
    // A folder that is not there holds no report: its devices are missing.
    if (!each_folder_entry(out_dir_,
                           [&](const char *name) {
                               if (is_report_name(name)) paths.insert(out_dir_ + "/" + name);
                           }) &&
        errno != ENOENT) {
        reason = "out_dir " + fileio::shown_path(out_dir_) +
                 ": cannot list its reports: " + text::errno_text(errno);
        return false;
    }
    // The path set catches equal spellings only; device and inode also catch one report reached by
    // two names, such as "out/report.jsonl" and "./out/report.jsonl".
    std::set<std::pair<dev_t, ino_t>> seen;
    if (!extra.empty()) paths.insert(extra);
    for (const std::string &path : paths) {
        // A path that cannot be examined is read all the same: its open then says why it fails.
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
        reports_.emplace_back();
        if (!read_report(path, reports_.back(), threads, reason)) return false;
    }
    return true;
}

AuditVerdict Auditor::audit(const ManifestRow &row, AuditRoom &room) const {
    DeviceKey key;
    std::string why;
    // A copy for this row alone: loading the device key fills in its fingerprint, and release_ is
    // shared by all the workers.
    ReleaseBinding release = release_;
    if (check_row(row, engine_, key, why) &&
        room.device.load(row, key, engine_, release.device_key_sha256, why) !=
            DeviceTarget::Loaded::ok)
        why = row_label(row) + ": " + why;
    // From here an empty why is what marks the row as passed. A row that cannot be made is failed
    // whatever the reports say of it.
    if (!why.empty()) {
        room.device.wipe();
        return {AuditState::failed, why};
    }
    // Taken only after the load above, so that the digest covers this device's key fingerprint as
    // well as the release.
    const Sha256 wanted = release_digest(release);
    bool any_line = false;
    bool other_release = false;
    std::vector<OkImage> recorded;  // this release's ok lines, one per report at most
    for (const ReportIndex &index : reports_) {
        if (index.failed(row.device)) {
            any_line = true;
            continue;
        }
        const std::optional<OkImage> ok = index.ok_image(row.device);
        if (!ok) continue;
        any_line = true;
        // An ok line that records no release counts as another release's, since nothing ties it to
        // this one.
        if (!ok->bound || ok->release != wanted) {
            other_release = true;
            continue;
        }
        recorded.push_back(*ok);
    }
    AuditVerdict verdict;
    // One matching ok line outweighs the other reports: with "failed" in one shard's report and
    // this release's ok in another's, the image decides. Without a match, an ok line of another
    // release outweighs a failure, giving stale.
    if (!recorded.empty()) {
        verdict = check_image(row, recorded, room);
    } else if (!any_line) {
        verdict = {AuditState::missing, ""};
    } else if (other_release) {
        verdict = {AuditState::stale, "its last ok line was made from another release"};
    } else {
        verdict = {AuditState::failed, "its last report line says failed"};
    }
    // Only now, as check_image still needs the key's scalar for the decryption.
    room.device.wipe();
    return verdict;
}

// The image in place against the ok lines of this release that name it: one of them must record
// it, and it must hold up as the release's image for this device.
AuditVerdict Auditor::check_image(const ManifestRow &row, const std::vector<OkImage> &recorded,
                                  AuditRoom &room) const {
    const std::string path = image_path(out_dir_, row.device);
    std::string why;
    if (!read_image(path, room.image, why)) return {AuditState::stale, "its image " + why};
    // Hashed once for two uses: the file digest picks the report line below, and image_verifies
    // takes the whole result.
    const ImageDigest digest =
        digest_image(room.image, release_image_.plain.body_len, checker_.sha256);
    const OkImage *line = nullptr;
    for (const OkImage &candidate : recorded) {
        if (candidate.image_sha256 == digest.file) line = &candidate;
    }
    if (line == nullptr)
        return {AuditState::stale, "the image in place is not the one its ok line records"};
    if (!made_by_release(room.image, release_image_, why)) return {AuditState::invalid, why};
    // Without the device's key the encrypted header bytes cannot be worked out here, so the
    // signature is checked over those the ok line recorded.
    const uint8_t *tail = line->signed_tail.data();
    size_t tail_length = line->signed_tail_length;
    if (room.device.scalar() != nullptr) {
        // With the device's key the encrypted header bytes are computed, not taken from the line.
        if (!image_decrypts(room.image, release_image_, room.device.scalar(), checker_, room.buffer,
                            room.signed_tail, why))
            return {AuditState::invalid, why};
        tail = room.signed_tail.data();
        tail_length = room.signed_tail.size();
    }
    if (!image_verifies(room.image, release_image_, tail, tail_length, checker_, digest, why))
        return {AuditState::invalid, why};
    // The default verdict: complete, with no reason.
    return {};
}

void AuditTally::count(AuditState state) {
    // The enum's value is the slot, so a new state needs a larger by_state_ and its own term in
    // counts(). Relaxed order is enough for counters that are read after the workers are joined.
    by_state_[static_cast<size_t>(state)].fetch_add(1, std::memory_order_relaxed);
}

AuditCounts AuditTally::counts() const {
    AuditCounts counts;
    counts.complete = by_state_[static_cast<size_t>(AuditState::complete)].load();
    counts.missing = by_state_[static_cast<size_t>(AuditState::missing)].load();
    counts.failed = by_state_[static_cast<size_t>(AuditState::failed)].load();
    counts.stale = by_state_[static_cast<size_t>(AuditState::stale)].load();
    counts.invalid = by_state_[static_cast<size_t>(AuditState::invalid)].load();
    // The sum of the verdicts given, not the manifest's row count; the two agree only once every
    // selected row has been audited.
    counts.devices =
        counts.complete + counts.missing + counts.failed + counts.stale + counts.invalid;
    return counts;
}

std::string audit_summary(const AuditCounts &counts) {
    return "audit: " + std::to_string(counts.complete) + " of " + std::to_string(counts.devices) +
           " complete, " + std::to_string(counts.missing) + " missing, " +
           std::to_string(counts.failed) + " failed, " + std::to_string(counts.stale) + " stale, " +
           std::to_string(counts.invalid) + " invalid";
}

// Each sequence number must come exactly once, complete devices included, or all later rows stay
// in waiting_. If 2, 0, 1 arrive, 2 waits, 0 is written, then 1 is written and the loop lets 2
// out.
void AuditListing::put(uint64_t sequence, const std::string &device, const AuditVerdict &verdict) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequence != next_) {
        waiting_.emplace(sequence, std::make_pair(device, verdict));
        return;
    }
    write(device, verdict);
    ++next_;
    for (auto first = waiting_.begin(); first != waiting_.end() && first->first == next_;
         first = waiting_.erase(first), ++next_) {
        write(first->second.first, first->second.second);
    }
}

void AuditListing::write(const std::string &device, const AuditVerdict &verdict) {
    // Dropped here rather than in put, so that a complete device still moves next_ on.
    if (verdict.state == AuditState::complete) return;
    if (json_) {
        nlohmann::json entry = {{"device", device}, {"state", audit_state_name(verdict.state)}};
        if (!verdict.why.empty()) entry["reason"] = verdict.why;
        // Held until finish, because the JSON output is a single object; text lines go out as soon
        // as their turn comes.
        listed_.push_back(std::move(entry));
        return;
    }
    std::string line = std::string(audit_state_name(verdict.state)) + " " + text::escaped(device);
    if (!verdict.why.empty()) line += ": " + verdict.why;
    line += "\n";
    progress_.above([this, &line] { print(line); });
}

void AuditListing::print(const std::string &text) {
    // Flushed at each call, so that a full disk or closed pipe shows up here and not at exit, when
    // nobody would see it.
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return;
    // Zero means no failure so far, hence EIO when errno was left at 0. Later failures do not
    // replace the first.
    if (print_error_ == 0) print_error_ = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
}

bool AuditListing::finish(const AuditCounts &counts, std::string &reason) {
    std::string text;
    if (json_) {
        // With no device selected this is true, as 0 equals 0.
        const nlohmann::json summary = {{"complete", counts.complete == counts.devices},
                                        {"counts",
                                         {{"devices", counts.devices},
                                          {"complete", counts.complete},
                                          {"missing", counts.missing},
                                          {"failed", counts.failed},
                                          {"stale", counts.stale},
                                          {"invalid", counts.invalid}}},
                                        {"devices", listed_}};
        // One compact line. The replace handler puts U+FFFD for bytes that are not valid UTF-8,
        // where the default would throw and lose the listing.
        text = summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else {
        text = audit_summary(counts) + "\n";
    }
    print(text);
    // Also false when an earlier device's line was lost, even if the summary itself got through.
    if (print_error_ == 0) return true;
    reason =
        "cannot write the audit's findings to standard output: " + text::errno_text(print_error_);
    return false;
}

}  // namespace batch
