// A small model of quorvex's command-line rules, written apart from the parser: what a parse of
// quorvex's option table must end in for any argument vector (its errors in order, its loose
// arguments, the options given and their values). The parser fuzz target and the option table's
// unit tests hold the parser to it.
#pragma once

#include <command_line/cmdline.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "int_oracle.h"

namespace parser_model {

// product_id is an integer with a narrower range: both kinds are kept in State::numbers, but a
// product_id must lie between 0 and 65535.
enum class Kind { text, integer, product_id, flag };

struct ModelOption {
    // 0 means the option has no one-letter form; parse leaves such an entry out of its letter
    // lookup.
    char letter;
    Kind kind;
    bool required;
};

// The tool's table; the model's map iterates in byte order of the names, as the parser must.
inline const std::map<std::string, ModelOption> kTable = {
    {"firmware_key", {'e', Kind::text, true}},
    {"signature_key", {'s', Kind::text, true}},
    {"signature_pub_key", {'p', Kind::text, true}},
    {"rand_number", {'r', Kind::text, false}},
    {"ori_firmware", {'f', Kind::text, true}},
    {"output", {'o', Kind::text, true}},
    {"random_output", {'n', Kind::text, false}},
    {"product_id", {'i', Kind::product_id, true}},
    {"ivnonce", {'v', Kind::integer, false}},
    {"base_addr", {'a', Kind::text, false}},
    {"hex", {'h', Kind::text, false}},
    {"help", {0, Kind::flag, false}},
};

// Everything a parse leaves behind that a caller can observe.
struct State {
    std::vector<std::string> errors;
    std::vector<std::string> loose;
    std::map<std::string, bool> given;
    std::map<std::string, std::string> texts;
    std::map<std::string, int> numbers;
    // What parse_args returned and first_error said: set by parse_once only.
    bool result = false;
    std::string first_error;

    // result and first_error are left out because Model never sets them: its result stays false,
    // so comparing it would report a difference after each successful parse.
    bool operator==(const State &other) const {
        return errors == other.errors && loose == other.loose && given == other.given &&
               texts == other.texts && numbers == other.numbers;
    }
};

class Model {
  public:
    // Every option gets its entries up front, under the same keys parse_once fills in, so that an
    // option nobody gave still compares equal.
    Model() {
        for (const auto &[name, option] : kTable) {
            state_.given[name] = false;
            if (option.kind == Kind::text) state_.texts[name] = "";
            if (option.kind == Kind::integer || option.kind == Kind::product_id)
                state_.numbers[name] = 0;
        }
    }

    // Only the errors and loose arguments start afresh. Given marks and values carry over from
    // earlier calls on the same Model, so a required option given once is not missed in a later
    // parse. The returned reference shows the model's own state, which the next call changes.
    const State &parse(const std::vector<std::string> &args) {
        state_.errors.clear();
        state_.loose.clear();
        std::map<char, std::string> letters;
        for (const auto &[name, option] : kTable)
            if (option.letter != 0) letters[option.letter] = name;
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string &arg = args[i];
            if (arg.rfind("--", 0) == 0) {
                const std::string rest = arg.substr(2);
                // The first equals sign splits, so --hex=a=b sets hex to "a=b", and --output=
                // gives an empty text that still counts as given.
                const size_t equals = rest.find('=');
                if (equals != std::string::npos) {
                    apply_value(rest.substr(0, equals), rest.substr(equals + 1));
                } else if (kTable.count(rest) == 0) {
                    error("undefined option: --" + rest);
                } else if (kTable.at(rest).kind != Kind::flag) {
                    // The next argument is the value whatever it looks like: --output --help
                    // stores "--help" as the output and leaves help not given.
                    if (i + 1 < args.size())
                        apply_value(rest, args[++i]);
                    else
                        error("option needs value: --" + rest);
                } else {
                    apply_flag(rest);
                }
            } else if (arg.rfind('-', 0) == 0) {
                // A lone "-" has no letters to go through, so it leaves neither an error nor a
                // loose argument.
                for (size_t j = 1; j < arg.size(); ++j) {
                    const auto found = letters.find(arg[j]);
                    // An unknown letter does not end the group; the letters after it are still
                    // read.
                    if (found == letters.end()) {
                        error(std::string("undefined short option: -") + arg[j]);
                    } else if (j + 1 == arg.size() && i + 1 < args.size() &&
                               kTable.at(found->second).kind != Kind::flag) {
                        // Only the last letter of a group can take a value. With -eo x, e is
                        // reported as needing a value and o receives x.
                        apply_value(found->second, args[++i]);
                    } else {
                        apply_flag(found->second);
                    }
                }
            } else {
                state_.loose.push_back(arg);
            }
        }
        // This runs after all arguments, so missing options come last, in name order. A refused
        // value does not count as given: --product_id=70000 yields the invalid-value error and
        // then the missing-option error.
        for (const auto &[name, option] : kTable)
            if (option.required && !state_.given[name]) error("need option: --" + name);
        return state_;
    }

  private:
    void error(const std::string &text) { state_.errors.push_back(text); }

    void apply_flag(const std::string &name) {
        if (kTable.count(name) == 0)
            error("undefined option: --" + name);
        else if (kTable.at(name).kind != Kind::flag)
            error("option needs value: --" + name);
        else
            state_.given[name] = true;
    }

    // A repeated option keeps its last accepted value. A refused one returns before anything is
    // stored, so an earlier value and given mark survive.
    void apply_value(const std::string &name, const std::string &text) {
        if (kTable.count(name) == 0) {
            error("undefined option: --" + name);
            return;
        }
        const Kind kind = kTable.at(name).kind;
        if (kind == Kind::text) {
            state_.texts[name] = text;
        } else {
            // A flag also gets here, through --help=x, and is refused below whatever its text
            // says.
            const std::optional<int> value = fuzz_support::expected_int(text);
            const bool in_range =
                value && (kind != Kind::product_id || (*value >= 0 && *value <= 65535));
            if (kind == Kind::flag || !in_range) {
                error("option value is invalid: --" + name + "=" + text);
                return;
            }
            state_.numbers[name] = *value;
        }
        state_.given[name] = true;
    }

    State state_;
};

// The parser's state after parsing args (argv[0] included), as the model's State.
inline State parse_once(cmdline::parser &parser, const std::vector<std::string> &args) {
    // The pointers borrow from args, which must stay unchanged during the parse. A zero byte
    // inside an argument would end it for a reader of C strings, while the model sees the whole
    // string.
    std::vector<const char *> argv;
    for (const std::string &arg : args) argv.push_back(arg.c_str());
    // The closing null is not counted in the argc passed below, as in a real main.
    argv.push_back(nullptr);
    const bool ok = parser.parse_args(static_cast<int>(args.size()), argv.data());

    State state;
    state.errors = parser.errors();
    state.loose = parser.loose_args();
    for (const auto &[name, option] : kTable) {
        state.given[name] = parser.is_given(name);
        if (option.kind == Kind::text) state.texts[name] = parser.value_of<std::string>(name);
        if (option.kind == Kind::integer || option.kind == Kind::product_id)
            state.numbers[name] = parser.value_of<int>(name);
    }
    state.result = ok;
    state.first_error = parser.first_error();
    return state;
}

}  // namespace parser_model
