/*
 * Turns an argument vector into option state, loose arguments and a list of error texts. It
 * empties the results of the previous run, builds a table from letters to long names, walks the
 * arguments, handing options to apply_flag or apply_value, and then looks for missing required
 * options. A bad argument does not end the walk, so the ones behind it are still applied and
 * checked.
 */
#include <cstring>

#include "command_line/cmdline.h"

namespace cmdline {

bool parser::parse_args(int argc, const char *const *argv) {
    error_list.clear();
    loose_arguments.clear();
    appearances.clear();

    if (argc < 1) {
        error_list.push_back("argument number must be longer than 0");
        return false;
    }
    if (program_name.empty()) {
        program_name = argv[0];
    }

    // Two options sharing a letter make every short argument meaningless, so stop before
    // looking at any argument.
    std::map<char, std::string> letter_table;
    for (const auto &entry : options_by_name) {
        const char letter = entry.second->short_letter();
        // Without this skip, two options registered with no letter would share the letter 0 and
        // count as ambiguous.
        if (entry.first.empty() || letter == 0) {
            continue;
        }
        if (!letter_table.emplace(letter, entry.first).second) {
            error_list.push_back(std::string("short option '") + letter + "' is ambiguous");
            return false;
        }
    }

    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (std::strncmp(argument, "--", 2) == 0) {
            const std::string rest(argument + 2);
            const std::string::size_type equals = rest.find('=');
            // The first equals sign splits, so --name=a=b gives name the text a=b, and --name=
            // gives it an empty text instead of taking the next argument.
            if (equals != std::string::npos) {
                apply_value(rest.substr(0, equals), rest.substr(equals + 1));
                continue;
            }
            auto found = options_by_name.find(rest);
            if (found == options_by_name.end()) {
                error_list.push_back("undefined option: --" + outside(rest));
            } else if (!found->second->takes_value()) {
                apply_flag(rest);
            } else if (i + 1 < argc) {
                ++i;
                apply_value(rest, argv[i]);
            } else {
                error_list.push_back("option needs value: --" + rest);
            }
        } else if (argument[0] == '-') {
            // A lone dash means nothing here.
            if (argument[1] != '\0') {
                parse_short_group(argument + 1, letter_table, argc, argv, i);
            }
        } else {
            loose_arguments.emplace_back(argument);
        }
    }

    // Waits for the end of the walk because a required option may stand anywhere. A refused value
    // does not mark its option given, so such an option can be reported here as well.
    for (const auto &entry : options_by_name) {
        if (!entry.second->is_satisfied()) {
            error_list.push_back("need option: --" + entry.first);
        }
    }
    return error_list.empty();
}

// Only the last letter of a group can take the next argument as its value; the others are
// applied as flags, which reports value options among them as needing a value.
void parser::parse_short_group(const std::string &letters, const std::map<char, std::string> &table,
                               int argc, const char *const *argv, int &index) {
    for (std::string::size_type k = 0; k < letters.size(); ++k) {
        const char letter = letters[k];
        auto found = table.find(letter);
        if (found == table.end()) {
            error_list.push_back("undefined short option: -" + outside(std::string(1, letter)));
            continue;
        }
        const std::string &name = found->second;
        const bool last = k + 1 == letters.size();
        // With v a flag and n taking a value, -vn 5 marks v and gives 5 to n. index is the
        // caller's loop counter: moving it on keeps 5 from being read again as a loose argument.
        if (last && index + 1 < argc && options_by_name.at(name)->takes_value()) {
            ++index;
            apply_value(name, argv[index]);
        } else {
            apply_flag(name);
        }
    }
}

}  // namespace cmdline
