#include <fileio/file_io.h>
#include <fileio/same_file.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace fileio {
namespace {

// The absolute path that writing to path would create: links followed to their last target,
// the parts that exist resolved as realpath does, the rest normalised by hand.
std::filesystem::path written_path(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path target = fs::absolute(link_target(path), error);
    if (error) return fs::path(path).lexically_normal();
    fs::path resolved = fs::weakly_canonical(target, error);
    if (error) resolved = target.lexically_normal();
    // "a/." and "a/" come out as "a/", with an empty last part: the same folder as "a".
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
}

}  // namespace

bool same_file(const std::string &a, const std::string &b) {
    struct stat first, second;
    const bool first_there = stat(a.c_str(), &first) == 0;
    const bool second_there = stat(b.c_str(), &second) == 0;
    if (first_there && second_there)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return written_path(a) == written_path(b);
}

}  // namespace fileio
