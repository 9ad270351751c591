// The quorvex entry point: the command line, then the packaging run (quorvex/packaging_run.h).
#include <command_line/cmdline.h>
#include <fileio/standard_streams.h>

#include <glog/logging.h>

#include <logging/logging_setup.h>
#include <quorvex/option_table.h>
#include <quorvex/packaging_run.h>

int main(int argc, char **argv) {
    // Before any file is opened, so that none of them can become the console.
    if (!fileio::ensure_standard_descriptors()) return kRefused;
    setup_logging();
    int code;
    {
        cmdline::parser parser;
        register_tool_options(parser);
        parser.parse_or_exit(argc, argv);
        code = run_packaging(parser);
    }
    google::ShutdownGoogleLogging();  // flushes the buffered INFO lines
    return code;
}
