/*
 * Builds the usage in registration order: a first line naming the required options, then one line
 * for each option with its letter, long name and help text. Two passes are needed because the
 * padding depends on the longest name.
 */
#include <algorithm>

#include "command_line/cmdline.h"

namespace cmdline {

std::string parser::usage_text() const {
    std::string text = "usage: " + outside(program_name) + " ";
    for (const option_base *option : registration_order) {
        if (option->is_required()) {
            text += option->synopsis() + " ";
        }
    }
    text += "[options] ... \n";
    text += "options:\n";

    std::string::size_type widest = 0;
    for (const option_base *option : registration_order) {
        widest = std::max(widest, option->long_name().size());
    }
    // Help texts start in one column: the letter column is six wide with or without a letter.
    for (const option_base *option : registration_order) {
        if (option->short_letter() != 0) {
            text += std::string("  -") + option->short_letter() + ", ";
        } else {
            text += "      ";
        }
        text += "--" + option->long_name();
        // No name is longer than widest, so the unsigned subtraction cannot wrap. With widest 6, a
        // 4-letter name gets 6 spaces.
        text += std::string(widest + 4 - option->long_name().size(), ' ');
        text += option->help_text() + "\n";
    }
    return text;
}

}  // namespace cmdline
