// Bytes that are wiped when they go out of scope: PINs. The one wiped buffer of the tree.
#ifndef QUORVEX_TOKEN_SECRET_H
#define QUORVEX_TOKEN_SECRET_H

#include <bytes/wipe.h>

namespace token {

using Secret = bytes::WipedVector;

}  // namespace token

#endif
