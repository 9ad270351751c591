// The quorvex-batch entry point: the command line, then the run (batch/batch_run.h).
#include <command_line/cmdline.h>
#include <fileio/standard_streams.h>

#include <string>

#include <glog/logging.h>

#include <batch/batch_run.h>
#include <batch/option_table.h>
#include <logging/logging_setup.h>

int main(int argc, char **argv) {
    // Before any file is opened, so that none of them can become the console.
    if (!fileio::ensure_standard_descriptors()) return batch::kBatchRefused;
    // --version alone needs none of the required options.
    if (argc == 2 && std::string(argv[1]) == "--version") return batch::print_version();
    setup_tool_logging("quorvex-batch");
    int code;
    {
        cmdline::parser parser;
        batch::register_batch_options(parser);
        // A script's mistake must not pass silently: a repeated option is refused, and the
        // command line's own text is escaped where a message repeats it.
        parser.make_strict();
        parser.parse_or_exit(argc, argv);
        code = parser.is_given("version") ? batch::print_version() : batch::run_batch(parser);
    }
    google::ShutdownGoogleLogging();  // flushes the buffered INFO lines
    return code;
}
