// The words for an errno value, worded one way in every message of every tool ("No space left on
// device"), whichever call failed.
#pragma once

#include <string>

namespace text {

std::string errno_text(int error);

}  // namespace text
