// quorvex-keys' exit codes, one meaning each, the same for every command.
#ifndef QUORVEX_KEYS_EXIT_CODES_H
#define QUORVEX_KEYS_EXIT_CODES_H

namespace keys {

enum ExitCode {
    kDone = 0,
    kCommandLine = 1,  // the command line was refused
    kKeyRefused = 2,   // a key does not parse, is of another kind or curve, or is out of range
    kFileOrToken = 3   // a file could not be read or written, or the token failed
};

}  // namespace keys

#endif
