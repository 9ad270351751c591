#include "fileio/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <text/errno_text.h>
#include <text/escape.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include <bytes/wipe.h>

#include "temporary_file.h"

namespace fileio {

namespace {

// Reads exactly count bytes from fd's position into out; false on a short read (errno then EIO:
// the file shrank) or a failed one (errno tells why).
bool read_exactly(int fd, uint8_t *out, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // the file shrank between measuring and reading it
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads count bytes of the file that open_regular_file opened (opened its result) from its
// start into out; wiped again when reading fails, for a secret's file.
ReadResult read_opened(const Descriptor &fd, const ReadResult &opened, uint8_t *out, size_t count) {
    if (!read_exactly(fd.get(), out, count)) {
        const int error = errno;
        bytes::wipe(out, count);
        return {ReadStatus::read_failed, error, opened.size};
    }
    return opened;
}

}  // namespace

ReadResult open_regular_file(const std::string &path, Descriptor &fd, struct stat &info,
                             bool follow_link) {
    fd.reset();
    Descriptor file;
    // Non-blocking, so that a FIFO without a writer cannot hang the run: it is refused below.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
    do {
        file.reset(::open(path.c_str(), flags));
    } while (!file.valid() && errno == EINTR);
    if (!file.valid() || fstat(file.get(), &info) != 0) return {ReadStatus::open_failed, errno, 0};
    // A device could be a whole disk, or never end: inputs are files.
    if (!S_ISREG(info.st_mode)) return {ReadStatus::not_regular, 0, 0};
    const int status_flags = fcntl(file.get(), F_GETFL);
    if (status_flags < 0 || fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
        return {ReadStatus::open_failed, errno, 0};
    fd = std::move(file);
    return {ReadStatus::read, 0, static_cast<uint64_t>(info.st_size)};
}

InputFile::~InputFile() = default;

bool InputFile::open(const std::string &path) {
    close();
    struct stat info;
    open_result_ = open_regular_file(path, fd_, info);
    return open_result_.status == ReadStatus::read;
}

bool InputFile::read_from_start(uint8_t *out, size_t count) {
    if (!fd_.valid() || lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
    return read_exactly(fd_.get(), out, count);
}

void InputFile::close() {
    fd_.reset();
    open_result_ = {ReadStatus::read, 0, 0};
}

namespace {

size_t total_length(const std::vector<Piece> &pieces) {
    size_t total = 0;
    for (const Piece &piece : pieces) total += piece.length;
    return total;
}

// The process's umask. Reading it with umask() means setting it to 0 for a moment, and a file
// another thread creates in that moment (a batch worker's temporary, a log file) would get no
// mask at all; Linux shows it in /proc/self/status instead.
mode_t process_umask() {
    const Descriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (status.valid()) {
        char text[4096];
        const ssize_t n = ::read(status.get(), text, sizeof text - 1);
        if (n > 0) {
            text[n] = '\0';
            const char *field = std::strstr(text, "\nUmask:");
            if (field != nullptr)
                return static_cast<mode_t>(std::strtoul(field + 7, nullptr, 8) & 0777);
        }
    }
    const mode_t mask = umask(0);  // no /proc: the racy way
    umask(mask);                   // umask cannot fail: it returns the old mask
    return mask;
}

Descriptor open_for_writing(const std::string &path, int flags) {
    Descriptor fd;
    do {
        fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | flags));
    } while (!fd.valid() && errno == EINTR);
    return fd;
}

// Closes fd after a save's writes and says how they ended: with written false, errno as the
// failed write, flush or reservation left it; else the errno of a failed close, if any.
SaveResult close_after_writes(Descriptor &fd, bool written) {
    int error = written ? 0 : errno;
    if (!fd.close() && error == 0) error = errno;
    if (error != 0) return {SaveStatus::write_failed, error};
    return {SaveStatus::saved, 0};
}

// The paths that opening path passes through: path itself, then the target of each symbolic
// link in turn, also when the last one does not exist yet (realpath refuses a missing target).
std::vector<std::filesystem::path> link_chain(const std::string &path) {
    namespace fs = std::filesystem;
    std::vector<fs::path> chain = {path};
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit on a chain of links
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(chain.back(), error))) break;
        const fs::path next = fs::read_symlink(chain.back(), error);
        if (error) break;
        chain.push_back(next.is_absolute() ? next : chain.back().parent_path() / next);
    }
    return chain;
}

// The descriptor that path names when it, or a link on its way, is /dev/fd/N or /proc/self/fd/N
// (as /dev/stdout is) and N is open here for writing; -1 otherwise. A bare number: the
// descriptor is the process's own stream, written where it stands and never closed here.
int own_descriptor(const std::string &path) {
    for (const std::filesystem::path &hop : link_chain(path)) {
        const std::filesystem::path parent = hop.parent_path();
        const std::string name = hop.filename().string();
        if ((parent != "/dev/fd" && parent != "/proc/self/fd") || name.empty() || name.size() > 9 ||
            name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int fd = std::stoi(name);
        const int flags = fcntl(fd, F_GETFL);
        return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY ? fd : -1;
    }
    return -1;
}

// The mode that a file written where it stands gets before its first byte, for a save whose file
// is to have mode (keep_existing_mode false: every secret's save). A regular file gets exactly
// that mode, and must be the process's own: its owner could read whatever goes into it (fchmod
// tells any other user EPERM; root is held to the same). A FIFO only loses the access that mode
// does not give, as it passes the bytes on and keeps none. A device (a terminal, /dev/null)
// keeps nothing either and its node is the system's, and a socket or a pipe has no one else to
// open it: those keep their mode. False, errno EPERM, when the file may not be written;
// otherwise wanted is the mode to give it, its own when it keeps it.
bool mode_before_writing(const struct stat &st, mode_t mode, mode_t &wanted) {
    wanted = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
        if (st.st_uid != geteuid()) {
            errno = EPERM;
            return false;
        }
        wanted = mode;
    } else if (S_ISFIFO(st.st_mode)) {
        wanted &= mode;
    }
    return true;
}

// Gives the file open at fd the mode mode_before_writing says; false, errno set, when it may not
// be written or its mode cannot be set.
bool give_mode(int fd, mode_t mode) {
    struct stat st;
    mode_t wanted;
    if (fstat(fd, &st) != 0 || !mode_before_writing(st, mode, wanted)) return false;
    return wanted == (st.st_mode & 07777) || fchmod(fd, wanted) == 0;
}

// Writes into the file that holds path where it stands: a device, a FIFO or a socket, which a
// rename would destroy, or a regular file that cannot be replaced by rename. A regular file is
// overwritten in its own inode, its new length reserved before the first byte changes, so that a
// full disk (or a quota, or a file size limit) refuses the save while the old content is still
// whole; it is cut to the new length only once everything is written. A crash in the middle
// still leaves a mix of both. Unless keep_existing_mode, the file gets its mode (give_mode)
// before the first byte, or nothing is written.
SaveResult save_in_place(const std::string &path, const std::vector<Piece> &pieces,
                         mode_t new_file_mode, bool keep_existing_mode) {
    const mode_t mode = keep_existing_mode ? 0 : new_file_mode & ~process_umask();
    struct stat st;
    mode_t wanted;
    // Opening a FIFO lets in the readers waiting on it: it has its mode before, so that no one
    // the mode keeps out is among them.
    if (!keep_existing_mode && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
        mode_before_writing(st, mode, wanted) && wanted != (st.st_mode & 07777) &&
        chmod(path.c_str(), wanted) != 0)
        return {SaveStatus::write_failed, errno};
    Descriptor fd = open_for_writing(path, 0);
    if (!fd.valid()) return {SaveStatus::open_failed, errno};
    if (fstat(fd.get(), &st) != 0) return close_after_writes(fd, false);
    const bool regular = S_ISREG(st.st_mode);
    const off_t length = static_cast<off_t>(total_length(pieces));
    int reserved;
    do {
        reserved =
            !regular || length == 0 ? 0 : fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, length);
    } while (reserved != 0 && errno == EINTR);
    // Without a reservation (EOPNOTSUPP) a full disk would be found only halfway through the
    // old image: refused like any other failure, the old file left as it is.
    if (reserved != 0 || (!keep_existing_mode && !give_mode(fd.get(), mode)))
        return close_after_writes(fd, false);
    bool ok = write_all(fd.get(), pieces);
    if (regular) ok = ok && ftruncate(fd.get(), length) == 0 && fsync(fd.get()) == 0;
    return close_after_writes(fd, ok);
}

// The folder a path lies in, "." for a bare name.
std::string folder_of(const std::string &path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

constexpr char kTemporaryMark[] = ".quorvex-tmp-";

// The temporary is a hidden file beside the target, so that a run killed before the rename
// leaves nothing that a listing or a glob of the output's name would pick up. Its mark tells it
// from a user's own dot-file, so that a later run removes only what a save left. A name too long
// to carry the extra characters gets a fixed one.
std::string temporary_name(const std::string &path) {
    const std::filesystem::path target = path;
    std::string name = "." + target.filename().string() + kTemporaryMark + kUniquePart;
    if (name.size() > NAME_MAX) name = std::string(kTemporaryMark) + kUniquePart;
    return (target.parent_path() / name).string();
}

}  // namespace

std::optional<std::string> temporary_target(const std::string &entry) {
    const size_t mark_length = sizeof kTemporaryMark - 1;
    // ".", a name of at least one character, the mark, the unique part.
    if (entry.size() < 2 + mark_length + kUniqueLength || entry[0] != '.') return std::nullopt;
    const size_t mark = entry.size() - kUniqueLength - mark_length;
    if (entry.compare(mark, mark_length, kTemporaryMark) != 0) return std::nullopt;
    for (size_t i = mark + mark_length; i < entry.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return std::nullopt;
    }
    return entry.substr(1, mark - 1);
}

bool is_temporary_name(const std::string &entry, const std::string &target_name) {
    const std::optional<std::string> target = temporary_target(entry);
    return target && *target == target_name;
}

void remove_temporaries_before_exit() { remove_every_temporary(); }

static_assert(kTemporarySlots == kMaxSavesUnderWay, "every save under way holds one slot");

StagedSave::StagedSave() = default;

StagedSave::~StagedSave() = default;

namespace {

// What stage requires of a file that already holds the path: a regular file that may be written
// (whose mode it keeps when keep_existing_mode), or, when links are replaced, a symbolic link.
// mode is set to the mode the new file is to have.
SaveResult may_stage_over(const std::string &path, const struct stat &found, bool follow,
                          bool keep_existing_mode, mode_t &mode) {
    if (S_ISDIR(found.st_mode)) return {SaveStatus::open_failed, EISDIR};
    if (S_ISREG(found.st_mode)) {
        // Replacing a file by rename must not sidestep that file's own permissions.
        if (access(path.c_str(), W_OK) != 0) return {SaveStatus::open_failed, errno};
        if (keep_existing_mode) mode = found.st_mode & 07777;
    } else if (follow || !S_ISLNK(found.st_mode)) {
        return {SaveStatus::open_failed, EINVAL};
    }
    return {SaveStatus::saved, 0};
}

}  // namespace

SaveResult StagedSave::stage(const std::string &path, const std::vector<Piece> &pieces,
                             mode_t new_file_mode, bool keep_existing_mode, Links links) {
    return stage_in(path, pieces, new_file_mode, keep_existing_mode, links, true);
}

SaveResult StagedSave::stage_in(const std::string &path, const std::vector<Piece> &pieces,
                                mode_t new_file_mode, bool keep_existing_mode, Links links,
                                bool may_be_unnamed) {
    if (fd_.valid() || temporary_ != nullptr || path.empty())
        return {SaveStatus::open_failed, EINVAL};
    keep_existing_mode_ = keep_existing_mode;
    follow_ = links == Links::follow;
    struct stat st;
    const bool exists = (follow_ ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0;
    if (!exists && errno != ENOENT) return {SaveStatus::open_failed, errno};  // a link loop, say
    target_ = follow_ ? link_target(path) : path;  // a dangling link creates the file it names
    // A new file is written without a name and named once complete: a death of any kind leaves
    // nothing, and the folder is changed once, not twice (make, then rename), which is what many
    // saves into one folder wait on. Where the file system has no unnamed files, or something
    // is to be replaced, a hidden temporary is renamed into place.
    if (!exists && may_be_unnamed) {
        fd_ = open_unnamed(folder_of(target_), new_file_mode);
        if (fd_.valid()) return write_staged(pieces);
    }
    new_file_mode_ = new_file_mode & ~process_umask();
    mode_t mode = new_file_mode_;
    if (exists) {
        const SaveResult allowed = may_stage_over(path, st, follow_, keep_existing_mode, mode);
        if (allowed.status != SaveStatus::saved) return allowed;
    }
    temporary_ = std::make_unique<TemporaryFile>();  // removed on failure and by the signals
    fd_ = temporary_->create(temporary_name(target_));
    if (!fd_.valid()) return {SaveStatus::open_failed, errno};
    // Made 0600; its own mode is set before it is written, as for the unnamed file.
    if (fchmod(fd_.get(), mode) != 0) return {SaveStatus::write_failed, errno};
    return write_staged(pieces);
}

SaveResult StagedSave::stage_checked(const std::string &path, const std::vector<Piece> &pieces,
                                     mode_t new_file_mode, MayReplace may_replace) {
    if (fd_.valid() || temporary_ != nullptr || path.empty())
        return {SaveStatus::open_failed, EINVAL};
    // The path is not looked at now: a look at a name not yet in the folder waits for the
    // folder's lock, which every other save into it takes. The file is named at commit only
    // where the name is still free, and what holds the name otherwise is checked then.
    fd_ = open_unnamed(folder_of(path), new_file_mode);
    if (!fd_.valid()) {  // no unnamed files here: checked now, then staged through a temporary
        struct stat found;
        if (lstat(path.c_str(), &found) == 0 && !may_replace(found))
            return {SaveStatus::refused, EEXIST};
        return stage_in(path, pieces, new_file_mode, true, Links::replace, false);
    }
    may_replace_ = std::move(may_replace);
    keep_existing_mode_ = true;
    follow_ = false;
    target_ = path;
    return write_staged(pieces);
}

SaveResult StagedSave::write_staged(const std::vector<Piece> &pieces) {
    struct stat staged;
    if (!write_all(fd_.get(), pieces) || fstat(fd_.get(), &staged) != 0)
        return {SaveStatus::write_failed, errno};
    device_ = staged.st_dev;  // for commit_together, so that the committing thread need not ask
    // An unnamed file was made with its mode, the umask (or the folder's default ACL) applied by
    // the kernel as for any new file: the mode a replacement at the commit starts from.
    if (temporary_ == nullptr) new_file_mode_ = staged.st_mode & 07777;
    return {SaveStatus::saved, 0};
}

SaveResult StagedSave::commit() { return close_and_rename(false); }

SaveResult StagedSave::close_and_rename(bool flushed) {
    rename_failed_ = false;
    if (!fd_.valid()) return {SaveStatus::write_failed, EINVAL};
    if (temporary_ == nullptr) return close_and_link(flushed);
    const SaveResult written = close_after_writes(fd_, flushed || fsync(fd_.get()) == 0);
    if (written.status != SaveStatus::saved) return written;
    if (!temporary_->rename_to(target_)) {
        rename_failed_ = true;
        return {SaveStatus::write_failed, errno};
    }
    return {SaveStatus::saved, 0};
}

SaveResult StagedSave::close_and_link(bool flushed) {
    if (!flushed && fsync(fd_.get()) != 0) return close_unnamed({SaveStatus::write_failed, errno});
    // A name that is taken and then freed again between the two calls is tried once more.
    int error = EEXIST;
    for (int attempt = 0; attempt < 3 && error == EEXIST; ++attempt) {
        if (link_unnamed(fd_.get(), target_)) return close_unnamed({SaveStatus::saved, 0});
        error = errno;
        if (error != EEXIST) break;
        struct stat found;
        if (lstat(target_.c_str(), &found) == 0) return close_unnamed(replace_taken(found));
        if (errno != ENOENT) return close_unnamed({SaveStatus::open_failed, errno});
    }
    rename_failed_ = true;
    return close_unnamed({SaveStatus::write_failed, error});
}

// The path is taken (by an older file, or by one that appeared since the stage): replaced as
// stage would have replaced it, after the same checks, through a temporary renamed over it.
SaveResult StagedSave::replace_taken(const struct stat &found) {
    if (may_replace_ && !may_replace_(found)) return {SaveStatus::refused, EEXIST};
    mode_t mode = new_file_mode_;
    const SaveResult allowed = may_stage_over(target_, found, follow_, keep_existing_mode_, mode);
    if (allowed.status != SaveStatus::saved) return allowed;
    if (fchmod(fd_.get(), mode) != 0) return {SaveStatus::write_failed, errno};
    temporary_ = std::make_unique<TemporaryFile>();
    if (!temporary_->link_from(fd_.get(), temporary_name(target_)) ||
        !temporary_->rename_to(target_)) {
        rename_failed_ = true;
        return {SaveStatus::write_failed, errno};
    }
    return {SaveStatus::saved, 0};
}

// The unnamed file stays open until it is named (closing it would free it): closed last.
SaveResult StagedSave::close_unnamed(SaveResult result) {
    const int error = errno;
    if (!fd_.close() && result.status == SaveStatus::saved)
        result = {SaveStatus::write_failed, errno};
    errno = error;
    return result;
}

void commit_together(const std::vector<StagedSave *> &group,
                     const std::function<void(size_t, const SaveResult &)> &committed) {
    // The staged files on the first one's file system; the others are committed one by one.
    std::vector<bool> flushed(group.size(), false);
    if (group.size() > 1 && group[0]->fd_.valid() && syncfs(group[0]->fd_.get()) == 0) {
        for (size_t i = 0; i < group.size(); ++i)
            flushed[i] = group[i]->fd_.valid() && group[i]->device_ == group[0]->device_;
    }
    for (size_t i = 0; i < group.size(); ++i) committed(i, group[i]->close_and_rename(flushed[i]));
}

bool write_all(int fd, const std::vector<Piece> &pieces) {
    for (const Piece &piece : pieces) {
        size_t done = 0;
        while (done < piece.length) {
            ssize_t n = ::write(fd, piece.data + done, piece.length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                errno = EIO;
                return false;
            }
            done += static_cast<size_t>(n);
        }
    }
    return true;
}

ReadResult read_file(const std::string &path, uint64_t limit, std::vector<uint8_t> &contents) {
    Descriptor fd;
    struct stat info;
    const ReadResult opened = open_regular_file(path, fd, info);
    if (opened.status != ReadStatus::read) return opened;
    const uint64_t wanted = opened.size < limit ? opened.size : limit;
    if (wanted > SIZE_MAX) return {ReadStatus::read_failed, ENOMEM, opened.size};
    try {
        // Sized once: a vector that grew would leave its old storage, unwiped, behind.
        std::vector<uint8_t> read(static_cast<size_t>(wanted));
        const ReadResult result = read_opened(fd, opened, read.data(), read.size());
        if (result.status == ReadStatus::read) {
            bytes::wipe(contents);
            contents.swap(read);
        }
        return result;
    } catch (const std::bad_alloc &) {
        return {ReadStatus::read_failed, ENOMEM, opened.size};
    }
}

ReadResult read_file_into(const std::string &path, uint8_t *buffer, size_t capacity,
                          size_t &length) {
    length = 0;
    Descriptor fd;
    struct stat info;
    const ReadResult opened = open_regular_file(path, fd, info);
    if (opened.status != ReadStatus::read) return opened;
    const size_t wanted = opened.size < capacity ? static_cast<size_t>(opened.size) : capacity;
    const ReadResult result = read_opened(fd, opened, buffer, wanted);
    if (result.status == ReadStatus::read) length = wanted;
    return result;
}

std::string shown_path(const std::string &path) { return text::quoted(path, 256); }

namespace {

std::string cannot_read(const std::string &what, const std::string &path) {
    return "cannot read " + (what.empty() ? "" : what + " ") + shown_path(path);
}

}  // namespace

std::string read_failure_cause(const ReadResult &result, uint64_t max_bytes) {
    switch (result.status) {
        case ReadStatus::not_regular:
            return "not a regular file";
        case ReadStatus::read:  // read, and refused by its size
            return "larger than " + std::to_string(max_bytes) + " bytes";
        case ReadStatus::open_failed:
        case ReadStatus::read_failed:
            break;
    }
    return text::errno_text(result.error);
}

std::string read_failure(const std::string &what, const std::string &path, const ReadResult &result,
                         uint64_t max_bytes) {
    return cannot_read(what, path) + ": " + read_failure_cause(result, max_bytes);
}

std::string read_failure(const std::string &what, const std::string &path, int error) {
    return cannot_read(what, path) + ": " + text::errno_text(error);
}

std::string read_failure(const std::string &what, int error) {
    return "cannot read " + what + ": " + text::errno_text(error);
}

bool flush_folder(const std::string &path) {
    const Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Closing keeps errno: it is fsync's when that failed.
    return folder.valid() && fsync(folder.get()) == 0;
}

std::string save_failure(const std::string &path, const SaveResult &result) {
    if (result.status == SaveStatus::open_failed) return "failed to open file: " + path;
    if (result.status == SaveStatus::refused) return "refusing to replace file: " + path;
    return "failed to write file: " + path + ": " + save_failure_cause(result);
}

std::string save_failure_cause(const SaveResult &result) { return text::errno_text(result.error); }

std::string save_failure_with_cause(const std::string &path, const SaveResult &result) {
    const std::string shown = shown_path(path);
    if (result.status == SaveStatus::write_failed) return save_failure(shown, result);
    return save_failure(shown, result) + ": " + save_failure_cause(result);
}

std::string link_target(const std::string &path) { return link_chain(path).back().string(); }

SaveResult save_file(const std::string &path, const std::vector<Piece> &pieces,
                     mode_t new_file_mode, bool keep_existing_mode) {
    // An empty name opens nothing; without this the temporary would be made and the rename fail.
    if (path.empty()) return {SaveStatus::open_failed, ENOENT};
    // One of this process's own streams (/dev/stdout redirected to a file, say) is written where
    // it stands, as the shell's redirection meant, never replaced nor reopened at its start.
    // A file behind it gets its mode first, as any file written where it stands.
    const int stream = own_descriptor(path);
    if (stream >= 0) {
        if ((!keep_existing_mode && !give_mode(stream, new_file_mode & ~process_umask())) ||
            !write_all(stream, pieces))
            return {SaveStatus::write_failed, errno};
        return {SaveStatus::saved, 0};
    }
    struct stat st;
    // What the path names, following links as opening it would.
    const bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return {SaveStatus::open_failed, errno};  // a link loop, say
    if (exists && S_ISDIR(st.st_mode)) return {SaveStatus::open_failed, EISDIR};
    // A device, FIFO or socket cannot be replaced by rename without destroying it.
    if (exists && !S_ISREG(st.st_mode))
        return save_in_place(path, pieces, new_file_mode, keep_existing_mode);
    StagedSave staged;
    SaveResult result = staged.stage(path, pieces, new_file_mode, keep_existing_mode);
    const bool no_temporary = result.status == SaveStatus::open_failed &&
                              (result.error == EACCES || result.error == EPERM);
    if (result.status == SaveStatus::saved) result = staged.commit();
    if (result.status == SaveStatus::saved || !exists) return result;
    // A writable file in a directory where no temporary can be made, or in a sticky directory
    // that refuses to let it be replaced, is written in place, as opening it would allow.
    const bool rename_refused = staged.rename_failed() && result.error == EPERM;
    if (no_temporary || rename_refused)
        return save_in_place(path, pieces, new_file_mode, keep_existing_mode);
    return result;
}

}  // namespace fileio
