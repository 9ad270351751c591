/*
 * Exercises command-line option objects on their own, with no parser around them: the texts they
 * build about themselves and the state they keep. Values go in through accept_text, which can
 * refuse them, and flags are set through mark_given; the tests then read back whether the option
 * was given, whether it is satisfied and what value it holds. That state carries over from one
 * expectation to the next, so the order of the steps within a test matters.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "command_line/cmdline.h"

namespace {

// Whether the option takes text as its value (a refusal's reason is tested with the parser).
bool accepts(cmdline::parser::option_base &option, const std::string &text) {
    std::string reason;
    return option.accept_text(text, reason);
}

using int_option =
    cmdline::parser::option_with_value_with_reader<int, cmdline::default_reader<int>>;
using ranged_option =
    cmdline::parser::option_with_value_with_reader<int, cmdline::range_reader<int>>;
using string_option =
    cmdline::parser::option_with_value_with_reader<std::string,
                                                   cmdline::default_reader<std::string>>;
using flag_option = cmdline::parser::option_without_value;

TEST(DecoratedHelp, ShowsTypeAndTheDefaultOfOptionalOptions) {
    EXPECT_EQ(int_option("product_id", 'i', true, 0, "product id", {}).help_text(),
              "product id (int)");
    EXPECT_EQ(int_option("ivnonce", 'v', false, 0, "using custom ivnonce", {}).help_text(),
              "using custom ivnonce (int [=0])");
    EXPECT_EQ(int_option("level", 0, false, -7, "level", {}).help_text(), "level (int [=-7])");
    // An empty default is still shown, as "[=]", which tells an optional option from a required
    // one.
    EXPECT_EQ(string_option("hex", 'h', false, "", "generate hex file", {}).help_text(),
              "generate hex file (string [=])");
    EXPECT_EQ(string_option("mode", 0, false, "fast", "mode", {}).help_text(),
              "mode (string [=fast])");
    // A required option leaves its default out of the help text, since the user has to supply a
    // value anyway.
    EXPECT_EQ(string_option("output", 'o', true, "ignored", "path", {}).help_text(),
              "path (string)");
    // Flags keep their text as registered.
    EXPECT_EQ(flag_option("help", 0, "print this message").help_text(), "print this message");
}

TEST(OptionKinds, DescribeThemselves) {
    const flag_option flag("verbose", 'V', "talk");
    EXPECT_FALSE(flag.takes_value());
    EXPECT_FALSE(flag.is_required());
    EXPECT_EQ(flag.long_name(), "verbose");
    EXPECT_EQ(flag.short_letter(), 'V');
    EXPECT_EQ(flag.synopsis(), "--verbose");

    const int_option count("count", 0, true, 3, "how many", {});
    EXPECT_TRUE(count.takes_value());
    EXPECT_TRUE(count.is_required());
    // A short letter of 0 means that the option has no letter.
    EXPECT_EQ(count.short_letter(), 0);
    EXPECT_EQ(count.synopsis(), "--count=int");
    EXPECT_EQ(string_option("name", 'n', false, "", "who", {}).synopsis(), "--name=string");
}

TEST(FlagOption, IsGivenOnlyWithoutValue) {
    flag_option flag("help", 0, "print this message");
    // A flag is satisfied without being given, so its absence is no error.
    EXPECT_TRUE(flag.is_satisfied());
    EXPECT_FALSE(accepts(flag, "x"));
    // Even an empty text is a value, and a flag refuses it; refusing must not mark the flag as
    // given.
    EXPECT_FALSE(accepts(flag, ""));
    EXPECT_FALSE(flag.was_given());
    EXPECT_TRUE(flag.mark_given());
    EXPECT_TRUE(flag.was_given());
    EXPECT_TRUE(flag.mark_given());
    EXPECT_TRUE(flag.was_given());
}

TEST(ValueOption, RefusedTextLeavesStateUnchanged) {
    ranged_option id("product_id", 'i', true, 0, "id", cmdline::make_range_reader(0, 65535));
    EXPECT_EQ(id.current_value(), 0);
    EXPECT_FALSE(id.is_satisfied());

    // mark_given is the way in without a value, so an option that needs one returns false and
    // stays as it was.
    EXPECT_FALSE(id.mark_given());
    EXPECT_FALSE(id.was_given());
    // 65536 is one past the upper bound, while 65535 is accepted below: the range includes its
    // end.
    EXPECT_FALSE(accepts(id, "65536"));
    EXPECT_FALSE(accepts(id, "abc"));
    EXPECT_FALSE(id.was_given());
    EXPECT_FALSE(id.is_satisfied());
    EXPECT_EQ(id.current_value(), 0);

    EXPECT_TRUE(accepts(id, "65535"));
    EXPECT_TRUE(id.was_given());
    EXPECT_TRUE(id.is_satisfied());
    EXPECT_EQ(id.current_value(), 65535);

    // A refusal after an accepted value keeps that value: the option is still given and still
    // holds 65535.
    EXPECT_FALSE(accepts(id, "-1"));
    EXPECT_TRUE(id.was_given());
    EXPECT_EQ(id.current_value(), 65535);
}

TEST(ValueOption, OptionalIsSatisfiedWithoutValueAndKeepsDefault) {
    string_option name("name", 'n', false, "anon", "who", {});
    EXPECT_TRUE(name.is_satisfied());
    EXPECT_EQ(name.current_value(), "anon");
    // An empty text is a proper value for a string option and replaces the default "anon".
    EXPECT_TRUE(accepts(name, ""));
    EXPECT_TRUE(name.was_given());
    EXPECT_EQ(name.current_value(), "");
}

// A caller's own reader: any std::exception it throws is a refusal, and the option works on
// the copy it was given.
struct prefix_reader {
    std::string prefix;
    std::string operator()(const std::string &text) const {
        // compare looks at no more characters than text has, so a text shorter than the prefix
        // compares unequal and is refused without reading past its end.
        if (text.compare(0, prefix.size(), prefix) != 0) {
            throw std::invalid_argument("no prefix");
        }
        return text.substr(prefix.size());
    }
};

TEST(ValueOption, UsesItsOwnCopyOfTheReader) {
    // 100 characters exceed the in-place buffer of the usual std::string implementations, so the
    // prefix lives on the heap and an option that merely referred to the caller's reader would be
    // noticed.
    prefix_reader reader{std::string(100, 'p')};
    std::unique_ptr<cmdline::parser::option_base> option(
        new cmdline::parser::option_with_value_with_reader<std::string, prefix_reader>(
            "tag", 't', false, "", "tag", reader));
    reader.prefix = "changed";
    EXPECT_FALSE(accepts(*option, "changed-x"));
    EXPECT_TRUE(accepts(*option, std::string(100, 'p') + "x"));
    // current_value belongs to the typed class, not to option_base. The cast to a reference throws
    // std::bad_cast if the option does not hold a std::string. The result is "x" because the
    // reader strips the 100-character prefix.
    EXPECT_EQ(
        dynamic_cast<cmdline::parser::option_with_value<std::string> &>(*option).current_value(),
        "x");
}

}  // namespace
