// A fresh folder to run a built tool in: its files by name, and runs with the folder as the
// working directory and the environment the test set. Tests that need fixed inputs lay them out
// in it; the folder and all in it go when the workspace does.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tool_runner.h"

namespace workspace {

using tool_runner::Bytes;

class Workspace {
  public:
    Workspace() = default;
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    const tool_runner::TempDir &dir() const { return dir_; }
    const tool_runner::fs::path &path() const { return dir_.path(); }
    // The absolute path of name in the folder.
    std::string file(const std::string &name) const { return dir_.file(name); }

    void write(const std::string &name, const Bytes &bytes) const {
        tool_runner::write_file(file(name), bytes);
    }
    void write_text(const std::string &name, const std::string &text) const {
        tool_runner::write_text(file(name), text);
    }
    Bytes read(const std::string &name) const { return tool_runner::read_file(file(name)); }

    // Every later run gets this variable.
    void set_env(const std::pair<std::string, std::string> &entry) { env_.push_back(entry); }

    // binary with args, in the folder, with the variables set_env gave before options' own.
    tool_runner::RunResult run(const std::string &binary, const std::vector<std::string> &args,
                               tool_runner::RunOptions options = {},
                               const tool_runner::ChildSetup &setup = {}) const {
        options.working_dir = dir_.path();
        options.set_env.insert(options.set_env.begin(), env_.begin(), env_.end());
        return tool_runner::run(binary, args, options, setup);
    }

  private:
    tool_runner::TempDir dir_;
    std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace workspace
