#include "text/errno_text.h"

#include <system_error>

namespace text {

// The standard library's generic category words it as strerror does, without strerror's shared
// buffer, which another thread may overwrite.
std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace text
