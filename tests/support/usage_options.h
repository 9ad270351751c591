// The options a tool's usage text lists, as cmdline::parser writes it: "-m, --manifest   ...
// (string)" and "      --shard   ... (string [=])", each by letter and by name, and whether it
// takes a value (its line ends in the value's type).
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace usage_options {

// Option ("-m", "--manifest") to whether it takes a value.
inline std::map<std::string, bool> options_in_usage(const std::string &usage) {
    std::map<std::string, bool> options;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(' ');
        if (start == 0 || start == std::string::npos || line[start] != '-') continue;
        const size_t type = line.rfind(" (");
        const bool takes_value =
            type != std::string::npos && line.back() == ')' &&
            (line.compare(type, 8, " (string") == 0 || line.compare(type, 5, " (int") == 0);
        size_t at = start;
        if (line.compare(start, 2, "--") != 0) {  // "-m, --manifest"
            options[line.substr(start, 2)] = takes_value;
            at = line.find("--", start);
            if (at == std::string::npos) continue;
        }
        const size_t end = line.find_first_of(" \t", at);
        options[line.substr(at, end - at)] = takes_value;
    }
    return options;
}

}  // namespace usage_options
