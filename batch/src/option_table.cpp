/*
 * Declares the batch's command line on the caller's parser: names, one-letter forms, help text,
 * whether an option must be given, defaults and number ranges. It only registers; how options
 * combine, and whether a text value makes sense, is not checked here. Names mix underscores and
 * hyphens, and code that reads an option back has to spell it the same way.
 */
#include "batch/option_table.h"

#include <string>

#include "batch/usable_cpus.h"

namespace batch {

void register_batch_options(cmdline::parser &parser) {
    // The shared default of every text option in this table.
    const std::string none;
    parser.add_option<std::string>(
        "manifest", 'm', "CSV manifest: a device column and a public_key or firmware_key column",
        true, none);
    parser.add_option<std::string>(
        "ori_firmware", 'f',
        "path of firmware before encrypted and signed and with infoheader(48bytes)", true, none);
    parser.add_option<std::string>("signature_key", 's',
                                   "path of private_key to signature firmware, or a pkcs11: URI",
                                   true, none);
    parser.add_option<std::string>(
        "out_dir", 'o', "folder of the images (DEVICE.bin), created when missing", true, none);
    // The range is that of an unsigned 16-bit number: 65535 is accepted and 65536 is refused.
    parser.add_option<int>("product_id", 'i', "product id to encrypt firmware", true, 0,
                           cmdline::make_range_reader(0, 65535));
    // Registered as text, so the parser does not check that it is hex.
    parser.add_option<std::string>("base_addr", 'a', "using custom base_addr, hex format", false,
                                   none);
    // The default is worked out at registration, so it follows the machine and the CPUs granted to
    // this process.
    parser.add_option<int>("jobs", 'j', "worker threads, default the CPUs this process may use",
                           false, usable_cpus(), cmdline::make_range_reader(1, kMaxJobs));
    parser.add_option<std::string>("shard", 0, "I/N: only the rows whose index (from 0) mod N is I",
                                   false, none);
    // The default 0 lies outside the accepted range of 1 to kMaxTokenSessions, so it cannot be
    // confused with a number the user typed.
    parser.add_option<int>("token-sessions", 0,
                           "with a pkcs11: key, the sessions that sign at once (default --jobs, "
                           "and --jobs defaults to it when given)",
                           false, 0, cmdline::make_range_reader(1, kMaxTokenSessions));
    // The default is written twice, in the help text and as the value 30; change both together.
    parser.add_option<int>("token-timeout", 0,
                           "seconds a failing or vanished token is tried again before the batch "
                           "stops (default 30)",
                           false, 30, cmdline::make_range_reader(1, 3600));
    parser.add_option<std::string>(
        "report", 'r',
        "JSON Lines report, default OUT_DIR/report.jsonl (report-I-of-N.jsonl with --shard)", false,
        none);
    parser.add_flag("resume", 0,
                    "skip devices whose last report line is ok for this release and whose image "
                    "still matches it");
    parser.add_flag("check", 0,
                    "validates the manifest, keys, firmware and output folder and writes nothing: "
                    "the run's checks, each bad row on a line, exit codes as for a run");
    parser.add_flag("audit", 0,
                    "make no image: exit 0 only when every selected device has an ok line for "
                    "this release in the folder's reports and its image in place verifies as "
                    "the loader checks it");
    // The first of the two steps: the file named here is written, while the one given to finish
    // below is read.
    parser.add_option<std::string>(
        "prepare", 0,
        "two-step signing: make every image but its signature (OUT_DIR/DEVICE.bin.unsigned) and "
        "write a signing request per device to this JSON Lines file",
        false, none);
    parser.add_option<std::string>(
        "finish", 0,
        "two-step signing: put each device's signature from this JSON Lines file into its "
        "unsigned image, checked, and name the image",
        false, none);
    parser.add_option<std::string>(
        "summary-json", 0,
        "at the end, how the run ended as one JSON object (counts, exit code, stop) in this file, "
        "saved whole or not at all",
        false, none);
    parser.add_flag("compact-report", 0,
                    "rewrite the report to the last line of each device, atomically and under the "
                    "folder's lock; takes only --out_dir, --report and --shard");
    parser.add_flag("json", 0,
                    "with --audit: print the devices it lists and its counts as one JSON object");
    parser.add_flag("version", 0, "print the version and exit");
    parser.add_flag("help", 0, "print this message");
}

}  // namespace batch
