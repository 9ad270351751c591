#include "batch/option_table.h"

#include <string>
#include <thread>

namespace batch {

namespace {

int core_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) return 1;  // unknown
    return cores > static_cast<unsigned>(kMaxJobs) ? kMaxJobs : static_cast<int>(cores);
}

}  // namespace

void register_batch_options(cmdline::parser &parser) {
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
    parser.add_option<int>("product_id", 'i', "product id to encrypt firmware", true, 0,
                           cmdline::make_range_reader(0, 65535));
    parser.add_option<std::string>("base_addr", 'a', "using custom base_addr, hex format", false,
                                   none);
    parser.add_option<int>("jobs", 'j', "worker threads", false, core_count(),
                           cmdline::make_range_reader(1, kMaxJobs));
    parser.add_option<std::string>("shard", 0, "I/N: only the rows whose index (from 0) mod N is I",
                                   false, none);
    parser.add_option<std::string>("report", 'r', "JSON Lines report, default OUT_DIR/report.jsonl",
                                   false, none);
    parser.add_flag("resume", 0,
                    "skip devices whose last report line is ok and whose image still matches it");
    parser.add_flag("help", 0, "print this message");
}

}  // namespace batch
