// cmdline: a small option parser for a process's argument vector.
//
// Options are registered with a long name, an optional letter (0 for none) and a help text;
// value options also carry a type, a required mark, a default and a reader that turns the
// value text into the value. Parse errors are collected as texts, never thrown; cmdline_error
// is thrown only for mistakes of the calling program (duplicate names, unknown names, wrong
// value type).
//
// By default an option given again replaces what it was given before (the last one wins) and
// parse_or_exit shows the usage asked for with --help on standard error. A program can opt in,
// before it parses, to refusing repeated options, to --help on standard output and to escaping
// the command line's own text in the messages that repeat it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace cmdline {

// An exception that carries one sentence.
class sentence_error : public std::exception {
  public:
    explicit sentence_error(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// A mistake of the calling program with its options.
class cmdline_error : public sentence_error {
    using sentence_error::sentence_error;
};

// What a reader throws to refuse a text with its reason: the parse error then says why
// ("option value is invalid: --NAME=TEXT: REASON"). Any other exception refuses the text
// without a reason. The reason is the program's own sentence; the parser does not escape it.
class refused_value : public sentence_error {
    using sentence_error::sentence_error;
};

// Reads exactly one T from the whole text with default stream formatting. Leading white space
// is skipped; anything left behind the value (trailing white space too) refuses the text.
// Throws std::bad_cast on refusal.
template <typename T>
T from_text(const std::string &text) {
    std::istringstream in(text);
    T value;
    if (!(in >> value) || in.peek() != std::istringstream::traits_type::eof()) {
        throw std::bad_cast();
    }
    return value;
}

template <>
inline std::string from_text<std::string>(const std::string &text) {
    return text;
}

template <typename T>
std::string to_text(const T &value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

template <>
inline std::string to_text<std::string>(const std::string &value) {
    return value;
}

// The type's name in synopses and decorated help texts; defined for the supported types only.
template <typename T>
std::string type_label();

template <>
inline std::string type_label<int>() {
    return "int";
}

template <>
inline std::string type_label<std::string>() {
    return "string";
}

template <typename T>
struct default_reader {
    T operator()(const std::string &text) const { return from_text<T>(text); }
};

// Accepts values from low to high, both inclusive.
template <typename T>
struct range_reader {
    range_reader(const T &low_bound, const T &high_bound) : low(low_bound), high(high_bound) {}

    T operator()(const std::string &text) const {
        T value = default_reader<T>()(text);
        if (value < low || high < value) {
            throw cmdline_error("range_error");
        }
        return value;
    }

    T low;
    T high;
};

template <typename T>
range_reader<T> make_range_reader(const T &low, const T &high) {
    return range_reader<T>(low, high);
}

class parser {
  public:
    class option_base {
      public:
        virtual ~option_base() = default;
        virtual bool takes_value() const = 0;
        // Whether the text was accepted as the option's value; reason receives a reader's
        // refused_value reason when it gives one.
        virtual bool accept_text(const std::string &text, std::string &reason) = 0;
        // Whether the option accepts being given without a value.
        virtual bool mark_given() = 0;
        virtual bool was_given() const = 0;
        virtual bool is_satisfied() const = 0;
        virtual bool is_required() const = 0;
        virtual const std::string &long_name() const = 0;
        virtual char short_letter() const = 0;
        virtual const std::string &help_text() const = 0;
        virtual std::string synopsis() const = 0;
    };

    class option_without_value : public option_base {
      public:
        option_without_value(const std::string &long_name, char short_letter,
                             const std::string &help_text);
        ~option_without_value() override = default;
        bool takes_value() const override;
        bool accept_text(const std::string &text, std::string &reason) override;
        bool mark_given() override;
        bool was_given() const override;
        bool is_satisfied() const override;
        bool is_required() const override;
        const std::string &long_name() const override;
        char short_letter() const override;
        const std::string &help_text() const override;
        std::string synopsis() const override;

      private:
        std::string long_name_;
        char short_letter_;
        std::string help_text_;
        bool given_ = false;
    };

    template <typename T>
    class option_with_value : public option_base {
      public:
        option_with_value(const std::string &long_name, char short_letter, bool required,
                          const T &default_value, const std::string &help_text)
            : long_name_(long_name),
              short_letter_(short_letter),
              required_(required),
              help_text_(decorated_help(help_text, required, default_value)),
              default_value_(default_value),
              current_value_(default_value) {}
        ~option_with_value() override = default;

        bool takes_value() const override { return true; }

        bool accept_text(const std::string &text, std::string &reason) override {
            // Convert first so that a refused text leaves the option exactly as it was. A reader
            // refuses by throwing; running out of memory is no refusal of the text and goes on
            // to the caller (apply_value words it).
            try {
                T value = convert_text(text);
                current_value_ = std::move(value);
            } catch (const std::bad_alloc &) {
                throw;
            } catch (const refused_value &refusal) {
                reason = refusal.what();
                return false;
            } catch (const std::exception &) {
                return false;
            }
            given_ = true;
            return true;
        }

        bool mark_given() override { return false; }
        bool was_given() const override { return given_; }
        bool is_satisfied() const override { return !required_ || given_; }
        bool is_required() const override { return required_; }
        const std::string &long_name() const override { return long_name_; }
        char short_letter() const override { return short_letter_; }
        const std::string &help_text() const override { return help_text_; }
        std::string synopsis() const override { return "--" + long_name_ + "=" + type_label<T>(); }

        virtual T convert_text(const std::string &text) = 0;

        const T &current_value() const { return current_value_; }

      private:
        static std::string decorated_help(const std::string &help_text, bool required,
                                          const T &default_value) {
            std::string text = help_text + " (" + type_label<T>();
            if (!required) {
                text += " [=" + to_text<T>(default_value) + "]";
            }
            return text + ")";
        }

        std::string long_name_;
        char short_letter_;
        bool required_;
        std::string help_text_;
        bool given_ = false;
        T default_value_;
        T current_value_;
    };

    template <typename T, typename Reader>
    class option_with_value_with_reader : public option_with_value<T> {
      public:
        option_with_value_with_reader(const std::string &long_name, char short_letter,
                                      bool required, const T &default_value,
                                      const std::string &help_text, const Reader &reader)
            : option_with_value<T>(long_name, short_letter, required, default_value, help_text),
              reader_(reader) {}

        T convert_text(const std::string &text) override { return reader_(text); }

      private:
        Reader reader_;
    };

    parser();
    ~parser();
    parser(const parser &) = delete;
    parser &operator=(const parser &) = delete;

    void add_flag(const std::string &long_name, char short_letter, const std::string &help_text);

    template <typename T>
    void add_option(const std::string &long_name, char short_letter, const std::string &help_text,
                    bool required, const T &default_value) {
        add_option<T, default_reader<T>>(long_name, short_letter, help_text, required,
                                         default_value, default_reader<T>());
    }

    template <typename T, typename Reader>
    void add_option(const std::string &long_name, char short_letter, const std::string &help_text,
                    bool required, const T &default_value, const Reader &reader) {
        refuse_duplicate(long_name);
        register_option(std::make_unique<option_with_value_with_reader<T, Reader>>(
            long_name, short_letter, required, default_value, help_text, reader));
    }

    // Opt-ins; call them before parse_args or parse_or_exit.
    //
    // An option given more than once (twice by its letter, twice by its long name, or by both)
    // is a parse error, "option given more than once: --NAME", collected in argument order with
    // the other errors; the option keeps what its first appearance gave it.
    void refuse_repeated_options() { repeats_refused = true; }
    // parse_or_exit prints the usage that --help asks for on standard output, still with exit 0.
    // Errors and the usage behind them, and the usage of a call without arguments, stay on
    // standard error.
    void help_to_stdout() { help_on_stdout = true; }
    // The texts of the command line that the error messages repeat (an undefined name or
    // letter, a refused value) and the program name in the usage pass through escape, so that
    // an argument can neither add a line to a message nor send escape codes to a terminal
    // (text::escaped is such a function).
    void escape_outside_text(std::function<std::string(std::string_view)> escape) {
        outside_text_escape = std::move(escape);
    }
    // The three above at once, the outside text escaped as every message of the tools escapes it
    // (text::escaped): the one command-line rule of quorvex-verify, quorvex-batch and
    // quorvex-keys. quorvex keeps its own parse (the last of a repeated option wins, --help on
    // standard error), which its users' scripts know.
    void make_strict();

    // True when no error was found. Errors in the arguments are collected, never thrown; argv
    // needs argc valid strings and nothing behind them.
    bool parse_args(int argc, const char *const *argv);
    // Returns only when the command line was accepted and help was not asked for.
    void parse_or_exit(int argc, const char *const *argv);
    // Asks for the "help" option, which must be registered (parse_or_exit makes sure of it).
    void enforce_outcome(int argc, bool ok);

    bool is_given(const std::string &long_name) const;

    template <typename T>
    const T &value_of(const std::string &long_name) const {
        const auto *option = dynamic_cast<const option_with_value<T> *>(&find(long_name));
        if (option == nullptr) {
            throw cmdline_error("type mismatch flag '" + long_name + "'");
        }
        return option->current_value();
    }

    std::string usage_text() const;
    std::string first_error() const;

    // Read-only views of the last parse's results.
    const std::vector<std::string> &errors() const { return error_list; }
    const std::vector<std::string> &loose_args() const { return loose_arguments; }

    // Steps of a parse, one option at a time; unknown names become errors.
    void apply_flag(const std::string &long_name);
    void apply_value(const std::string &long_name, const std::string &text);

  private:
    void refuse_duplicate(const std::string &long_name) const;
    // Counts one appearance of a registered option; true (with the error recorded) when it is
    // a refused repeat.
    bool refused_as_repeat(const std::string &long_name);
    // Text of the command line as an error message or the usage shows it.
    std::string outside(const std::string &text) const;
    void register_option(std::unique_ptr<option_base> option);
    // Throws cmdline_error when the name is not registered.
    const option_base &find(const std::string &long_name) const;
    void parse_short_group(const std::string &letters, const std::map<char, std::string> &table,
                           int argc, const char *const *argv, int &index);

    // std::string compares as unsigned bytes, so iteration runs in plain byte order.
    std::map<std::string, std::unique_ptr<option_base>> options_by_name;
    std::vector<option_base *> registration_order;
    std::string program_name;
    std::vector<std::string> loose_arguments;
    std::vector<std::string> error_list;
    // Appearances of each option in the current parse, kept only when repeats are refused.
    std::map<std::string, int> appearances;
    bool repeats_refused = false;
    bool help_on_stdout = false;
    std::function<std::string(std::string_view)> outside_text_escape;
};

}  // namespace cmdline
