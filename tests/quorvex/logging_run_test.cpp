// The tool's logging as a run shows it: glog's own environment changes nothing.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packaging_inputs.h"

namespace {

namespace fs = std::filesystem;

// glog's environment cannot move the files or change the console threshold.
TEST(SetupLogging, OverridesGlogEnvironmentVariables) {
    tool_runner::TempDir elsewhere;
    packaging_inputs::PackagingWorkspace w;
    tool_runner::RunOptions options;
    options.set_env = {{"GLOG_log_dir", elsewhere.path().string()},
                       {"GOOGLE_LOG_DIR", elsewhere.path().string()},
                       {"GLOG_stderrthreshold", "3"},
                       {"GLOG_logbuflevel", "3"},
                       {"GLOG_colorlogtostderr", "0"},
                       {"TERM", "xterm"}};  // glog colours only a terminal type that has colour
    const tool_runner::RunResult result = w.run(
        packaging_inputs::PackagingWorkspace::args_with("--firmware_key", "none.bin"), options);
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(packaging_inputs::logged(w.path(), "ERROR"),
              std::vector<std::string>{"main.cpp] firmware_key file not exist!"});
    EXPECT_NE(result.err.find("firmware_key file not exist!"), std::string::npos);
    // Errors on the console are red.
    EXPECT_NE(result.err.find("\x1b[0;31mE"), std::string::npos) << result.err;
}

}  // namespace
