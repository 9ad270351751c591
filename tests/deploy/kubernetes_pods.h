// The Kubernetes example's Jobs (deploy/kubernetes/) as commands for this machine: a container's
// command and arguments, its environment from the ConfigMaps it names, and every path below one
// of its volume mounts moved into a local folder named after that volume.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_runner.h"

namespace kubernetes_pods {

using json = nlohmann::json;
namespace fs = tool_runner::fs;

const std::string kExample = std::string(QUORVEX_TEST_DATA) + "/../../deploy/kubernetes/";

// Every document of the example's files, as PyYAML reads them.
inline std::vector<json> documents(const std::vector<std::string> &files) {
    std::vector<std::string> args = {
        "-c",
        "import json, sys, yaml\n"
        "print(json.dumps([d for f in sys.argv[1:] for d in yaml.safe_load_all(open(f))]))"};
    for (const std::string &file : files) args.push_back(kExample + file);
    const auto result = tool_runner::run("/usr/bin/python3", args);
    if (result.exit_code != 0) throw std::runtime_error("PyYAML: " + result.err);
    const json all = json::parse(result.out);
    return std::vector<json>(all.begin(), all.end());
}

// A program's path: as it is when it names a folder, else the first on PATH.
inline std::string on_path(const std::string &program, const std::string &path) {
    if (program.find('/') != std::string::npos) return program;
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(program + " is not on PATH");
}

struct Command {
    std::vector<std::string> argv;  // the program first
    std::vector<std::pair<std::string, std::string>> env;
    std::string working_dir;

    std::string value(const std::string &name) const {
        for (const auto &[key, text] : env)
            if (key == name) return text;
        throw std::runtime_error("the pod has no " + name);
    }
};

class LocalNode {
  public:
    LocalNode(std::vector<json> documents, fs::path volumes)
        : documents_(std::move(documents)), volumes_(std::move(volumes)) {}

    const json &find(const std::string &kind, const std::string &name) const {
        for (const json &document : documents_) {
            if (document.value("kind", "") == kind &&
                document["metadata"].value("name", "") == name)
                return document;
        }
        throw std::runtime_error("no " + kind + " " + name + " in the example");
    }

    // The first container of job's pod as a local command; index is the pod's completion index
    // for an Indexed Job.
    Command command(const json &job, std::optional<int> index = std::nullopt) const {
        const json &pod = job["spec"]["template"]["spec"];
        const json &container = pod["containers"][0];
        Command command;
        const char *path = std::getenv("PATH");
        std::string search = fs::path(QUORVEX_BATCH_BINARY).parent_path().string() + ":" +
                             (path != nullptr ? path : "/usr/bin:/bin");
        command.env.push_back({"PATH", search});
        for (const json &source : container.value("envFrom", json::array())) {
            const json &data = find("ConfigMap", source["configMapRef"]["name"])["data"];
            for (const auto &[name, value] : data.items())
                command.env.push_back({name, local(container, value.get<std::string>())});
        }
        for (const json &variable : container.value("env", json::array()))
            command.env.push_back({variable["name"], local(container, variable["value"])});
        if (index) command.env.push_back({"JOB_COMPLETION_INDEX", std::to_string(*index)});
        for (const char *part : {"command", "args"}) {
            for (const json &word : container.value(part, json::array()))
                command.argv.push_back(local(container, word.get<std::string>()));
        }
        command.argv[0] = on_path(command.argv[0], search);
        command.working_dir = local(container, container.value("workingDir", "."));
        for (const json &mount : container["volumeMounts"])
            fs::create_directories(volumes_ / mount["name"].get<std::string>());
        return command;
    }

    tool_runner::RunResult run(
        const Command &command,
        const std::vector<std::pair<std::string, std::string>> &extra_env = {}) const {
        tool_runner::RunOptions options;
        options.working_dir = command.working_dir;
        options.set_env = command.env;
        options.set_env.insert(options.set_env.end(), extra_env.begin(), extra_env.end());
        return tool_runner::run(command.argv[0], {command.argv.begin() + 1, command.argv.end()},
                                options);
    }

    // Whether path is in one of the local volume folders.
    bool in_volumes(const std::string &path) const {
        return path.rfind(volumes_.string() + "/", 0) == 0;
    }

  private:
    // text with each path below one of the container's mounts (at the start of a word or after
    // ':' or '=') moved into that volume's folder.
    std::string local(const json &container, std::string text) const {
        for (const json &mount : container["volumeMounts"]) {
            const std::string from = mount["mountPath"];
            const std::string to = (volumes_ / mount["name"].get<std::string>()).string();
            std::string moved;
            size_t start = 0;
            for (size_t at; (at = text.find(from, start)) != std::string::npos;) {
                const size_t after = at + from.size();
                const bool word =
                    (at == 0 || std::string(" :=\"'").find(text[at - 1]) != std::string::npos) &&
                    (after == text.size() || text[after] == '/');
                moved += text.substr(start, at - start) + (word ? to : from);
                start = after;
            }
            text = moved + text.substr(start);
        }
        return text;
    }

    std::vector<json> documents_;
    fs::path volumes_;
};

}  // namespace kubernetes_pods
