/*
 * Implements an option that is either given or not, its only changing state being the mark that
 * mark_given sets. Since it refuses every text, parser::apply_value reports --NAME=TEXT for such
 * an option as an invalid value, while apply_flag sets the mark.
 */
#include "command_line/cmdline.h"

namespace cmdline {

parser::option_without_value::option_without_value(const std::string &long_name, char short_letter,
                                                   const std::string &help_text)
    : long_name_(long_name), short_letter_(short_letter), help_text_(help_text) {}

bool parser::option_without_value::takes_value() const { return false; }

// A flag has nothing to hold a value in.
bool parser::option_without_value::accept_text(const std::string &, std::string &) { return false; }

// Answers true so that apply_flag records no missing value.
bool parser::option_without_value::mark_given() {
    given_ = true;
    return true;
}

bool parser::option_without_value::was_given() const { return given_; }

// Satisfied even when absent, so parse_args does not ask for it.
bool parser::option_without_value::is_satisfied() const { return true; }

bool parser::option_without_value::is_required() const { return false; }

const std::string &parser::option_without_value::long_name() const { return long_name_; }

char parser::option_without_value::short_letter() const { return short_letter_; }

const std::string &parser::option_without_value::help_text() const { return help_text_; }

std::string parser::option_without_value::synopsis() const { return "--" + long_name_; }

}  // namespace cmdline
