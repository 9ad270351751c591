// One command's command line: its options (cmdline::parser), its operands, and --help written to
// standard output with exit code 0, as a user who asked for it expects.
#ifndef QUORVEX_KEYS_COMMAND_OPTIONS_H
#define QUORVEX_KEYS_COMMAND_OPTIONS_H

#include <command_line/cmdline.h>

#include <cstddef>
#include <string>

namespace keys {

class CommandOptions {
  public:
    // name: the command's name; operands: how it takes its operands ("KEY|pkcs11:URI"), or
    // empty for none; summary: one line that says what it does.
    CommandOptions(const std::string &name, const std::string &operands,
                   const std::string &summary);

    cmdline::parser &parser() { return parser_; }

    // Parses the command's arguments (argv[0] is the command's name). Returns -1 to go on, or
    // the exit code to end with: kDone after the help, kCommandLine after a refusal (written to
    // standard error with the help).
    int parse(int argc, const char *const *argv);

    // The operand at index, after a parse that went on.
    const std::string &operand(size_t index) const;

    std::string help() const;

  private:
    std::string name_;
    std::string operands_;
    std::string summary_;
    cmdline::parser parser_;
};

// Writes "quorvex-keys: MESSAGE" to standard error and returns code.
int fail(int code, const std::string &message);

}  // namespace keys

#endif
