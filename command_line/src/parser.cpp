/*
 * Keeps the registered options and applies single arguments to them. The map owns the options and
 * finds them by name, while a parallel list of plain pointers remembers their registration order
 * for the usage. Wrong names from the calling program throw; wrong input from the command line
 * goes into error_list, which parse_args clears and judges.
 */
#include <text/escape.h>

#include <new>

#include "command_line/cmdline.h"

namespace cmdline {

parser::parser() = default;

parser::~parser() = default;

void parser::make_strict() {
    refuse_repeated_options();
    help_to_stdout();
    escape_outside_text(text::escaped);
}

void parser::add_flag(const std::string &long_name, char short_letter,
                      const std::string &help_text) {
    // Must come before register_option, whose emplace would drop a second option of the same name
    // while its pointer still went into the order list.
    refuse_duplicate(long_name);
    register_option(std::make_unique<option_without_value>(long_name, short_letter, help_text));
}

void parser::refuse_duplicate(const std::string &long_name) const {
    if (options_by_name.count(long_name) != 0) {
        throw cmdline_error("multiple definition: " + long_name);
    }
}

void parser::register_option(std::unique_ptr<option_base> option) {
    // Reserve first so that a failed allocation cannot leave the map and the order apart.
    registration_order.reserve(registration_order.size() + 1);
    // Taken before the move empties option; it stays valid because the map keeps the object alive
    // at the same address.
    option_base *raw = option.get();
    options_by_name.emplace(raw->long_name(), std::move(option));
    registration_order.push_back(raw);
}

const parser::option_base &parser::find(const std::string &long_name) const {
    auto found = options_by_name.find(long_name);
    if (found == options_by_name.end()) {
        throw cmdline_error("there is no flag: --" + long_name);
    }
    return *found->second;
}

bool parser::is_given(const std::string &long_name) const { return find(long_name).was_given(); }

std::string parser::first_error() const {
    return error_list.empty() ? std::string() : error_list.front();
}

bool parser::refused_as_repeat(const std::string &long_name) {
    if (!repeats_refused) return false;
    // A new entry starts at 0, so three appearances give 1, 2 and 3: the first passes, the second
    // is refused with an error, the third is refused silently. The count rises before the value is
    // read, so a first value that was refused still makes the next one a repeat.
    const int seen = ++appearances[long_name];
    // One error for an option, however often it is repeated.
    if (seen == 2) error_list.push_back("option given more than once: --" + long_name);
    return seen > 1;
}

std::string parser::outside(const std::string &text) const {
    return outside_text_escape ? outside_text_escape(text) : text;
}

void parser::apply_flag(const std::string &long_name) {
    auto found = options_by_name.find(long_name);
    if (found == options_by_name.end()) {
        error_list.push_back("undefined option: --" + outside(long_name));
    } else if (refused_as_repeat(long_name)) {
        return;
    } else if (!found->second->mark_given()) {
        error_list.push_back("option needs value: --" + long_name);
    }
}

void parser::apply_value(const std::string &long_name, const std::string &text) {
    auto found = options_by_name.find(long_name);
    if (found == options_by_name.end()) {
        error_list.push_back("undefined option: --" + outside(long_name));
    } else if (refused_as_repeat(long_name)) {
        return;
    } else {
        bool accepted = false;
        std::string reason;
        try {
            accepted = found->second->accept_text(text, reason);
        } catch (const std::bad_alloc &) {
            // Running out of memory becomes an ordinary parse error under its own wording, so the
            // text is not blamed and the walk goes on.
            error_list.push_back("out of memory reading the value of --" + long_name);
            return;
        }
        if (!accepted)
            error_list.push_back("option value is invalid: --" + long_name + "=" + outside(text) +
                                 (reason.empty() ? "" : ": " + reason));
    }
}

}  // namespace cmdline
