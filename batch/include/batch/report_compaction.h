// --compact-report: a report rewritten to the last line of each device, the lines kept in the
// order they stood (the file is then what it was without the lines a later one overrides, and its
// end still shows the latest work). A run reads only each device's last line (--resume, the
// audit), so it finds the same in the compacted report. Done under the output folder's lock, so
// that no batch appends meanwhile, and saved atomically.
#pragma once

#include <command_line/cmdline.h>

#include <cstdint>
#include <string>

namespace batch {

// Whether the command line asks for compaction: it then has options of its own.
bool compaction_asked(int argc, const char *const *argv);

// --compact-report, --out_dir, --report, --shard, --version, --help.
void register_compaction_options(cmdline::parser &parser);

struct CompactedReport {
    uint64_t lines = 0;      // whole lines read
    uint64_t kept = 0;       // the last line of each device
    bool torn_tail = false;  // a torn last line (a killed writer's), dropped as a run cuts it
    std::string text;        // the kept lines, each with its line feed
};

// Reads the report from fd's start, twice (the file must not change in between), into the lines
// to keep. False with the reason for a line that is no report line (a torn last line alone is
// dropped, never refused) or a read that fails.
bool compact_report_lines(int fd, CompactedReport &compacted, std::string &reason);

// Runs the compaction the options describe; returns the exit code (0, 1, or 3 when refused).
int compact_report(const cmdline::parser &options);

}  // namespace batch
