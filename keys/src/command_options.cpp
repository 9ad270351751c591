#include "keys/command_options.h"

#include <iostream>
#include <vector>

#include "keys/exit_codes.h"

namespace keys {

CommandOptions::CommandOptions(const std::string &name, const std::string &operands,
                               const std::string &summary)
    : name_(name), operands_(operands), summary_(summary) {
    parser_.add_flag("help", 'h', "print this message");
    // A script's mistake must not pass silently (public --pem --pem), and no argument echoed in
    // a message can add a line to it.
    parser_.make_strict();
}

std::string CommandOptions::help() const {
    // The parser's text after its own first line, which knows nothing of operands.
    const std::string options = parser_.usage_text();
    const std::string::size_type first_line = options.find('\n');
    return "usage: quorvex-keys " + name_ + (operands_.empty() ? "" : " " + operands_) +
           " [options]\n" + summary_ + "\n" +
           (first_line == std::string::npos ? options : options.substr(first_line + 1));
}

int CommandOptions::parse(int argc, const char *const *argv) {
    const bool ok = parser_.parse_args(argc, argv);
    if (parser_.is_given("help")) {
        std::cout << help();
        return kDone;
    }
    std::string error;
    if (!ok) {
        error = parser_.first_error();
    } else {
        const size_t wanted = operands_.empty() ? 0 : 1;
        const size_t given = parser_.loose_args().size();
        if (given != wanted)
            error = wanted == 0  ? "takes no operand"
                    : given == 0 ? "needs " + operands_
                                 : "takes one " + operands_ + ", not " + std::to_string(given);
    }
    if (error.empty()) return -1;
    std::cerr << "quorvex-keys " << name_ << ": " << error << "\n" << help();
    return kCommandLine;
}

const std::string &CommandOptions::operand(size_t index) const {
    return parser_.loose_args().at(index);
}

int fail(int code, const std::string &message) {
    std::cerr << "quorvex-keys: " << message << "\n";
    return code;
}

}  // namespace keys
