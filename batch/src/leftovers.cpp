#include "leftovers.h"

#include <dirent.h>
#include <fileio/file_io.h>

#include <optional>

namespace batch {

Leftovers find_leftovers(const std::string &out_dir) {
    Leftovers leftovers;
    DIR *dir = opendir(out_dir.c_str());
    if (dir == nullptr) return leftovers;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The saver tells which image a name is the temporary of.
        const std::optional<std::string> image = fileio::temporary_target(name);
        if (image) leftovers[*image].push_back(name);
    }
    closedir(dir);
    return leftovers;
}

}  // namespace batch
