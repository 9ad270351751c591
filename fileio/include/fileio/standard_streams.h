// Descriptors 0, 1 and 2 for a process started with one of them closed.
#ifndef QUORVEX_FILEIO_STANDARD_STREAMS_H
#define QUORVEX_FILEIO_STANDARD_STREAMS_H

namespace fileio {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the run opens
// later takes its number and receives the console's lines. Call it first in main. False when
// /dev/null cannot be opened.
bool ensure_standard_descriptors();

}  // namespace fileio

#endif
