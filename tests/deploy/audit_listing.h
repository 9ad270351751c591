// What quorvex-batch --audit lists: one line per device that is not done, "missing DEVICE",
// "failed DEVICE: why" or "stale DEVICE: why".
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace audit_listing {

// The devices the audit's output lists as not done, in its order.
inline std::vector<std::string> devices(const std::string &audit) {
    std::vector<std::string> listed;
    std::istringstream lines(audit);
    for (std::string line; std::getline(lines, line);) {
        for (const char *state : {"missing ", "failed ", "stale "}) {
            const std::string prefix = state;
            if (line.rfind(prefix, 0) == 0)
                listed.push_back(line.substr(prefix.size(), line.find(':') - prefix.size()));
        }
    }
    return listed;
}

}  // namespace audit_listing
