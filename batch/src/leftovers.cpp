#include "leftovers.h"

#include <fileio/file_io.h>

#include <optional>

#include "folder_entries.h"

namespace batch {

bool find_leftovers(const std::string &out_dir, Leftovers &leftovers) {
    leftovers.clear();
    return each_folder_entry(out_dir, [&leftovers](const char *entry) {
        const std::string name = entry;
        // The saver tells which image a name is the temporary of.
        const std::optional<std::string> image = fileio::temporary_target(name);
        if (image) leftovers[*image].push_back(name);
    });
}

}  // namespace batch
