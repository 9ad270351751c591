// Opening a PKCS#11 module's file before anything loads it: loading runs the module's
// constructors with this tool's rights, so the file must be one that only root or the running
// user could have put there (as OpenSSH's StrictModes asks of its files).
#ifndef QUORVEX_TOKEN_MODULE_FILE_H
#define QUORVEX_TOKEN_MODULE_FILE_H

#include <fileio/descriptor.h>

#include <string>

namespace token {

// The module at path opened read-only, or none with the reason in error. Refused: anything but a
// regular file (opened without blocking, so a FIFO cannot hang the run); a file that belongs to
// neither root nor the running user, or that its group or others may write; a folder above the
// file (where its symbolic links lead) with any of these faults, unless it is sticky (as /tmp
// is), where others cannot rename or remove what is not theirs.
fileio::Descriptor open_module_file(const std::string &path, std::string &error);

// The name to load the opened module by: /proc/self/fd/N, so that the file loaded is the one
// checked, whatever happens to path meanwhile.
std::string loadable_name(const fileio::Descriptor &fd);

}  // namespace token

#endif
