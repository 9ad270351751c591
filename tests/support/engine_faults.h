// Loads engine_faults.cpp's library into the runs of a test with one fault set (see that file).
#ifndef QUORVEX_TESTS_ENGINE_FAULTS_H
#define QUORVEX_TESTS_ENGINE_FAULTS_H

#include <string>

#include "save_interposer.h"
#include "tool_runner.h"

namespace engine_faults {

// fault: "WHAT:N", every Nth call of WHAT faulted.
inline tool_runner::RunOptions with_fault(const std::string &fault) {
    tool_runner::RunOptions options;
    save_interposer::preload(options, QUORVEX_ENGINE_FAULTS);
    options.set_env.push_back({"QUORVEX_TEST_FAULT", fault});
    return options;
}

}  // namespace engine_faults

#endif
