// The names in a folder, for the batch's two listings of its output folder: the temporaries a
// killed run left, and the audit's reports.
#pragma once

#include <functional>
#include <string>

namespace batch {

// take(name) for every entry of folder ("." and ".." too). False with errno set when the folder
// cannot be opened or a read of it fails; take then may have seen only some of the names.
bool each_folder_entry(const std::string &folder, const std::function<void(const char *)> &take);

}  // namespace batch
