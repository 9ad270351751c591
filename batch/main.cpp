// The quorvex-batch entry point: the command line, then the run (batch/batch_run.h).
#include <command_line/cmdline.h>
#include <fileio/standard_streams.h>

#include <iostream>
#include <string>

#include <glog/logging.h>

#include <batch/batch_run.h>
#include <batch/option_table.h>
#include <batch/report_compaction.h>
#include <logging/logging_setup.h>
#include <quorvex_version.h>

namespace {

// Where quorvex-verify and quorvex-keys print theirs: in the entry point.
int print_version() {
    std::cout << "quorvex-batch " QUORVEX_VERSION "\n";
    return batch::kAllOk;
}

}  // namespace

int main(int argc, char **argv) {
    // Before any file is opened, so that none of them can become the console.
    if (!fileio::ensure_standard_descriptors()) return batch::kBatchRefused;
    // --version alone needs none of the required options.
    if (argc == 2 && std::string(argv[1]) == "--version") return print_version();
    setup_tool_logging("quorvex-batch");
    int code;
    {
        cmdline::parser parser;
        // Compaction takes only the folder, the report and the shard: a table of its own.
        const bool compaction = batch::compaction_asked(argc, argv);
        if (compaction) {
            batch::register_compaction_options(parser);
        } else {
            batch::register_batch_options(parser);
        }
        // A script's mistake must not pass silently: a repeated option is refused, and the
        // command line's own text is escaped where a message repeats it.
        parser.make_strict();
        parser.parse_or_exit(argc, argv);
        code = parser.is_given("version") ? print_version()
               : compaction               ? batch::compact_report(parser)
                                          : batch::run_batch(parser);
    }
    google::ShutdownGoogleLogging();  // flushes the buffered INFO lines
    return code;
}
