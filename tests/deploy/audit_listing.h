// What quorvex-batch --audit lists: one line per device that is not done, "missing DEVICE",
// "failed DEVICE: why" or "stale DEVICE: why".
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace audit_listing {

// The devices the audit's output lists as not done, in its order.
inline std::vector<std::string> devices(const std::string &audit) {
    std::vector<std::string> listed;
    const std::regex line("^(missing|failed|stale) ([A-Za-z0-9._-]+)(:|$)", std::regex::multiline);
    for (auto it = std::sregex_iterator(audit.begin(), audit.end(), line);
         it != std::sregex_iterator(); ++it)
        listed.push_back((*it)[2]);
    return listed;
}

}  // namespace audit_listing
