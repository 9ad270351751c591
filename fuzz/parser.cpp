// The tool's option table under arbitrary argument vectors: the input, split at NUL bytes, is
// the argument list behind the program name. The parser must never throw, and must end exactly
// where the model of the parse rules (parser_model.h) ends: the same errors in the same order,
// the same loose arguments, the same options given with the same values. Parsing the same
// arguments again must leave the same state.
#include <command_line/cmdline.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <quorvex/option_table.h>

#include "fuzz_support.h"
#include "parser_model.h"

namespace {

using parser_model::Model;
using parser_model::parse_once;
using parser_model::State;

void check(bool condition, const char *what) {
    if (!condition) fuzz_support::fail("parser", what);
}

// The parser's own account of a parse agrees with itself.
void check_consistent(const State &state) {
    check(state.result == state.errors.empty(), "result and error list disagree");
    check(state.first_error == (state.errors.empty() ? "" : state.errors.front()),
          "first_error is not the first error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args{"quorvex"};
    if (size > 0) {
        std::string current;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                args.push_back(current);
                current.clear();
            } else {
                current.push_back(static_cast<char>(data[i]));
            }
        }
        args.push_back(current);
    }

    cmdline::parser parser;
    register_tool_options(parser);
    Model model;
    const State first = parse_once(parser, args);
    check_consistent(first);
    check(first == model.parse(args), "the parse differs from the model");
    const State second = parse_once(parser, args);
    check_consistent(second);
    check(second == first, "a second parse of the same arguments changed the outcome");
    check(parser.usage_text().rfind("usage: quorvex ", 0) == 0, "usage text lost its first line");

    // No argument vector at all is refused with an error, never a crash.
    cmdline::parser empty;
    register_tool_options(empty);
    const char *const no_args[] = {nullptr};
    check(!empty.parse_args(0, no_args) && !empty.first_error().empty(), "argc 0 accepted");
    return 0;
}
