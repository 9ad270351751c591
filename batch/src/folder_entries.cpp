#include "folder_entries.h"

#include <dirent.h>

#include <cerrno>

namespace batch {

bool each_folder_entry(const std::string &folder, const std::function<void(const char *)> &take) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    int error = 0;
    for (;;) {
        errno = 0;  // readdir's end and its failure differ only in errno
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        take(entry->d_name);
    }
    // A stream that opened and was read closes without a failure that could matter: it holds
    // nothing to write back.
    static_cast<void>(closedir(dir));
    errno = error;
    return error == 0;
}

}  // namespace batch
