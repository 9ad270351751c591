/*
 * Runs whole argument lists through the command-line parser and checks what comes out: the return
 * value, the list of errors, the option values, the loose arguments and the usage text. Most tests
 * register the same sample options, call parse and then query the parser. Errors, loose arguments
 * and the record of repeats start afresh with each parse, but accepted values and the fact that an
 * option was given persist in the parser. Tests that need a clean state therefore build a new
 * parser for each row, while others parse twice on purpose.
 */
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "command_line/cmdline.h"

namespace {

using strings = std::vector<std::string>;

// Parses "prog" followed by args; argv holds exactly argc pointers, so the sanitizer build
// catches a read past the last argument.
bool parse(cmdline::parser &parser, const strings &args) {
    strings all{"prog"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into the strings of all, which is complete before the first c_str() and
    // must not change until parse_args returns.
    std::vector<const char *> argv;
    for (const auto &arg : all) {
        argv.push_back(arg.c_str());
    }
    return parser.parse_args(static_cast<int>(argv.size()), argv.data());
}

// Covers every option kind: required string and ranged int, optional int with a letter,
// flags with and without letter.
void register_sample_options(cmdline::parser &parser) {
    parser.add_option<std::string>("name", 'n', "who", true, "");
    parser.add_option<int>("port", 'p', "where", true, 0, cmdline::make_range_reader(0, 65535));
    // Without a reader argument the option reads its text with the default reader for int, so
    // "1.5" and "7 " are refused.
    parser.add_option<int>("count", 'c', "how many", false, 0);
    parser.add_flag("quiet", 'q', "say less");
    parser.add_flag("help", 0, "print this message");
}

class SampleParser : public ::testing::Test {
  protected:
    void SetUp() override { register_sample_options(parser); }
    cmdline::parser parser;
};

// One row of a table: the arguments after the program name, and the exact errors in the order
// expected.
struct error_case {
    strings args;
    strings errors;
};

// The arguments with every required option present; each case adds its own in front.
const strings valid = {"-n", "x", "--port=1"};

// The valid arguments go behind those of the case. A case that ends in an option waiting for its
// value therefore swallows "-n", which one row below relies on.
strings with_valid(strings args) {
    args.insert(args.end(), valid.begin(), valid.end());
    return args;
}

TEST_F(SampleParser, ReportsEachKindOfErrorInArgumentOrderThenMissingOptions) {
    // Traced for {"-c"}: the list becomes -c -n x --port=1, so "-n" is read as the count and
    // refused, "x" is a loose argument, and --name is reported missing at the end. In "-cq" the
    // letter c is not last in its group, so it can have no value. A refused value does not satisfy
    // a required option: "--port=65536" also gives "need option: --port".
    const error_case cases[] = {
        {valid, {}},
        {{}, {"need option: --name", "need option: --port"}},
        {with_valid({"--bogus"}), {"undefined option: --bogus"}},
        {with_valid({"--bogus=1"}), {"undefined option: --bogus"}},
        {with_valid({"--"}), {"undefined option: --"}},
        {with_valid({"--=x"}), {"undefined option: --"}},
        {with_valid({"-"}), {}},
        {with_valid({"-z"}), {"undefined short option: -z"}},
        {with_valid({"-qz"}), {"undefined short option: -z"}},
        {with_valid({"-zq", "x"}), {"undefined short option: -z"}},
        {with_valid({"-cq"}), {"option needs value: --count"}},
        // The next argument is the value whatever it looks like: "-n" is no number.
        {with_valid({"-c"}), {"option value is invalid: --count=-n", "need option: --name"}},
        {with_valid({"--quiet=1"}), {"option value is invalid: --quiet=1"}},
        {with_valid({"--help="}), {"option value is invalid: --help="}},
        {with_valid({"--count=1.5"}), {"option value is invalid: --count=1.5"}},
        {with_valid({"--count", "7 "}), {"option value is invalid: --count=7 "}},
        {{"-n", "x", "--port"}, {"option needs value: --port", "need option: --port"}},
        {{"-p", "x", "-n"},
         {"option value is invalid: --port=x", "option needs value: --name", "need option: --name",
          "need option: --port"}},
        {{"--port=65536", "-n", "x"},
         {"option value is invalid: --port=65536", "need option: --port"}},
        {{"-z", "--bogus", "--count=x", "-y"},
         {"undefined short option: -z", "undefined option: --bogus",
          "option value is invalid: --count=x", "undefined short option: -y", "need option: --name",
          "need option: --port"}},
    };
    for (const auto &c : cases) {
        // A new parser for each row, because an option accepted in one row would still satisfy the
        // requirement in the next.
        cmdline::parser fresh;
        register_sample_options(fresh);
        std::string joined;
        // The brackets keep empty arguments and those with spaces apart in the failure message.
        for (const auto &arg : c.args) {
            joined += " [" + arg + "]";
        }
        SCOPED_TRACE("args:" + joined);
        const bool ok = parse(fresh, c.args);
        EXPECT_EQ(fresh.errors(), c.errors);
        // The result of the parse is true exactly when the error list is empty, and first_error is
        // then an empty string.
        EXPECT_EQ(ok, c.errors.empty());
        EXPECT_EQ(fresh.first_error(), c.errors.empty() ? "" : c.errors.front());
    }
}

TEST_F(SampleParser, ValueOptionTakesTheNextArgumentWhateverItLooksLike) {
    ASSERT_TRUE(parse(parser, with_valid({"--count", "-5"})));
    EXPECT_EQ(parser.value_of<int>("count"), -5);
    ASSERT_TRUE(parse(parser, with_valid({"-c", "-6"})));
    EXPECT_EQ(parser.value_of<int>("count"), -6);
    // "-n" consumes "--port=2" as its value, so "--port=3" is the only place that sets the port.
    ASSERT_TRUE(parse(parser, {"-n", "--port=2", "--port=3"}));
    EXPECT_EQ(parser.value_of<std::string>("name"), "--port=2");
    EXPECT_EQ(parser.value_of<int>("port"), 3);
}

// --name=VALUE: the value is all after the first equals sign, an empty one included.
TEST(SampleParserLongForm, TheValueIsAllAfterTheFirstEqualsSign) {
    // "--name=a=b=" is split once, at the first equals sign, and leaves "a=b=". "--name=" gives an
    // empty value, which still counts as given and satisfies the required option.
    const struct {
        strings args;
        std::string name;
        int port;
    } cases[] = {
        {{"--name=a=b=", "--port", "80"}, "a=b=", 80},
        {{"--name=", "--port=0"}, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.front());
        cmdline::parser parser;
        register_sample_options(parser);
        ASSERT_TRUE(parse(parser, c.args));
        EXPECT_TRUE(parser.is_given("name"));
        EXPECT_EQ(parser.value_of<std::string>("name"), c.name);
        EXPECT_EQ(parser.value_of<int>("port"), c.port);
    }
}

TEST_F(SampleParser, GroupedLettersAndLooseArguments) {
    // In "-qn" the flag q comes first and n, the last letter, takes "x" from the next argument. A
    // lone "-" is dropped: it is neither an error nor a loose argument.
    ASSERT_TRUE(parse(parser, {"first", "-qn", "x", "second", "-p", "9", "-", "third"}));
    EXPECT_TRUE(parser.is_given("quiet"));
    EXPECT_EQ(parser.value_of<std::string>("name"), "x");
    EXPECT_EQ(parser.value_of<int>("port"), 9);
    EXPECT_EQ(parser.loose_args(), (strings{"first", "second", "third"}));
    // A flag as last letter does not swallow the next argument.
    ASSERT_TRUE(parse(parser, {"-q", "x"}));
    // The second parse names neither -n nor -p and still succeeds, because the values accepted by
    // the first one persist. The loose arguments do not: "first", "second" and "third" are gone.
    EXPECT_EQ(parser.loose_args(), strings{"x"});
}

TEST_F(SampleParser, RepeatedOptionKeepsTheLastAcceptedValue) {
    EXPECT_TRUE(parse(parser, {"-n", "a", "--name", "b", "-p", "1", "--port=2"}));
    EXPECT_EQ(parser.value_of<std::string>("name"), "b");
    EXPECT_EQ(parser.value_of<int>("port"), 2);

    // A failed parse does not roll back what it accepted: the name becomes "c" although the port
    // is refused. The port keeps 2 from the parse before, which is also why no "need option:
    // --port" follows.
    EXPECT_FALSE(parse(parser, {"-n", "c", "--port=65536"}));
    EXPECT_EQ(parser.errors(), strings{"option value is invalid: --port=65536"});
    EXPECT_EQ(parser.value_of<std::string>("name"), "c");
    EXPECT_EQ(parser.value_of<int>("port"), 2);
}

// The opt-in: an option given again, in any spelling, is an error in argument order among the
// others, once per option; the first appearance keeps what it gave. Without it (above) the
// last one wins.
TEST(RefusedRepeats, EveryRepeatIsAnErrorAndTheFirstValueStays) {
    // Besides the errors, a row holds the values after the parse, so that it shows which of the
    // appearances counted. A count of 0 is the default.
    struct repeat_case {
        strings args;
        strings errors;
        const char *name;  // its value after the parse
        int count;
    };
    // The check for a repeat comes before the value is looked at: "--quiet --quiet=1" gives the
    // repeat error and not the one for a flag with a value. After "--count=x" the later
    // "--count=2" is refused as a repeat, so the count stays 0. Letters within one group count
    // too, as "-qq" shows.
    const repeat_case cases[] = {
        {with_valid({"-c", "1"}), {}, "x", 1},
        {with_valid({"-c", "1", "-c", "2"}), {"option given more than once: --count"}, "x", 1},
        {with_valid({"-c", "1", "--count=2"}), {"option given more than once: --count"}, "x", 1},
        {with_valid({"--count", "1", "-qc", "3"}),
         {"option given more than once: --count"},
         "x",
         1},
        {{"-n", "a", "--name", "b", "--port=1"}, {"option given more than once: --name"}, "a", 0},
        {with_valid({"-q", "--quiet"}), {"option given more than once: --quiet"}, "x", 0},
        {with_valid({"-qq"}), {"option given more than once: --quiet"}, "x", 0},
        {with_valid({"--quiet", "--quiet=1"}), {"option given more than once: --quiet"}, "x", 0},
        // One error for an option however often it comes back, in the order of the repeats.
        {with_valid({"-q", "-c", "1", "-q", "-c", "2", "-q"}),
         {"option given more than once: --quiet", "option given more than once: --count"},
         "x",
         1},
        // A refused first value is still an appearance.
        {with_valid({"--count=x", "--count=2"}),
         {"option value is invalid: --count=x", "option given more than once: --count"},
         "x",
         0},
        {{"-n", "x", "-p", "1", "-p", "2", "--bogus"},
         {"option given more than once: --port", "undefined option: --bogus"},
         "x",
         0},
    };
    for (const auto &c : cases) {
        cmdline::parser fresh;
        register_sample_options(fresh);
        // Has to be set before the parse; the default is to let the last value win.
        fresh.refuse_repeated_options();
        std::string joined;
        for (const auto &arg : c.args) {
            joined += " [" + arg + "]";
        }
        SCOPED_TRACE("args:" + joined);
        EXPECT_EQ(parse(fresh, c.args), c.errors.empty());
        EXPECT_EQ(fresh.errors(), c.errors);
        EXPECT_EQ(fresh.value_of<std::string>("name"), c.name);
        EXPECT_EQ(fresh.value_of<int>("count"), c.count);
    }
}

TEST(RefusedRepeats, EachParseCountsAfresh) {
    cmdline::parser parser;
    register_sample_options(parser);
    parser.refuse_repeated_options();
    EXPECT_TRUE(parse(parser, with_valid({"-q"})));
    // The flag is still given from the first parse, so a check based on that state would wrongly
    // report a repeat here. Appearances are counted within one parse.
    EXPECT_TRUE(parse(parser, with_valid({"-q"})));
    EXPECT_EQ(parser.errors(), strings{});
}

// The opt-in: what an error repeats of the command line, and the program name, pass through
// the caller's escape; the message's own words do not.
TEST(EscapedOutsideText, ErrorsAndUsageShowTheCommandLineEscaped) {
    // The brackets show exactly which part of a message went through the escape. The dashes and
    // the message's own words stay outside them.
    const auto mark = [](std::string_view text) { return "<" + std::string(text) + ">"; };
    struct escape_case {
        strings args;
        strings errors;
    };
    // For "--bogus=1" the escape sees just the name, "bogus", without the value. For a refused
    // value it sees the value, while the registered name count stays plain.
    const escape_case cases[] = {
        {with_valid({"--bo\ngus"}), {"undefined option: --<bo\ngus>"}},
        {with_valid({"--bogus=1"}), {"undefined option: --<bogus>"}},
        {with_valid({"-z"}), {"undefined short option: -<z>"}},
        {with_valid({"--count=x\n"}), {"option value is invalid: --count=<x\n>"}},
        // Names the program registered are not outside text.
        {{"-n", "x", "--port"}, {"option needs value: --port", "need option: --port"}},
    };
    for (const auto &c : cases) {
        cmdline::parser fresh;
        register_sample_options(fresh);
        fresh.escape_outside_text(mark);
        // front() needs a non-empty list, so each row here must expect at least one error.
        SCOPED_TRACE(c.errors.front());
        EXPECT_FALSE(parse(fresh, c.args));
        EXPECT_EQ(fresh.errors(), c.errors);
        // rfind with position 0 can match only at the start, which makes this a test for a prefix.
        // The program name comes from argv and is escaped; the option names are not.
        EXPECT_EQ(fresh.usage_text().rfind("usage: <prog> --name=string ", 0), 0u)
            << fresh.usage_text();
    }
    // Without the opt-in, the same texts as they are.
    cmdline::parser plain;
    register_sample_options(plain);
    EXPECT_FALSE(parse(plain, with_valid({"--count=x\n"})));
    EXPECT_EQ(plain.errors(), strings{"option value is invalid: --count=x\n"});
    EXPECT_EQ(plain.usage_text().rfind("usage: prog --name=string ", 0), 0u);
}

// A reader refuses a text by throwing, with its reason when it throws refused_value; running out
// of memory while reading one is said as such, not as a refused value, and leaves the option as
// it was either way.
TEST(ReaderFailures, OutOfMemoryIsNotAnInvalidValue) {
    // std::bad_alloc is itself a std::exception, so the parser has to tell it apart before it
    // treats an exception as a refusal. The reason from refused_value is appended after the value:
    // "--key=v: not a key".
    const struct {
        const char *name;
        std::function<std::string(const std::string &)> reader;
        std::string error;
    } cases[] = {
        {"refused", [](const std::string &) -> std::string { throw std::invalid_argument("x"); },
         "option value is invalid: --key=v"},
        {"refused with a reason",
         [](const std::string &) -> std::string { throw cmdline::refused_value("not a key"); },
         "option value is invalid: --key=v: not a key"},
        {"out of memory", [](const std::string &) -> std::string { throw std::bad_alloc(); },
         "out of memory reading the value of --key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmdline::parser parser;
        parser.add_option<std::string>("key", 'k', "a key", false, "before", c.reader);
        // None of the three exceptions may leave parse_args; a failure shows as a false result and
        // one error.
        EXPECT_FALSE(parse(parser, {"--key=v"}));
        EXPECT_EQ(parser.errors(), strings{c.error});
        // The default "before" survives and the option is not given, whichever way the reader
        // failed.
        EXPECT_EQ(parser.value_of<std::string>("key"), "before");
        EXPECT_FALSE(parser.is_given("key"));
    }
}

TEST_F(SampleParser, FlagGivenWithValueIsNotGiven) {
    EXPECT_FALSE(parse(parser, with_valid({"--help=x"})));
    EXPECT_EQ(parser.first_error(), "option value is invalid: --help=x");
    // A program that asks is_given("help") must not take the refused form for a request.
    EXPECT_FALSE(parser.is_given("help"));
}

TEST_F(SampleParser, UnsetOptionsHoldTheirDefaults) {
    // Uses a parser of its own, with no required option, so that an empty argument list succeeds.
    cmdline::parser other;
    other.add_option<int>("level", 'l', "level", false, 42);
    other.add_option<std::string>("mode", 'm', "mode", false, "fast");
    EXPECT_TRUE(parse(other, {}));
    EXPECT_FALSE(other.is_given("level"));
    EXPECT_EQ(other.value_of<int>("level"), 42);
    EXPECT_EQ(other.value_of<std::string>("mode"), "fast");
}

TEST_F(SampleParser, ReparseOfTheSameArgumentsEndsInTheSameState) {
    // The list mixes accepted and refused parts. "--count=x" is refused and the later "--count=4"
    // accepted, so the count ends at 4 with the error still listed. --port is missing and gets
    // reported last.
    const strings args = {"-q", "loose", "--bogus", "-n", "x", "--count=x", "--count=4"};
    EXPECT_FALSE(parse(parser, args));
    const strings errors = parser.errors();
    const strings loose = parser.loose_args();
    EXPECT_EQ(errors, (strings{"undefined option: --bogus", "option value is invalid: --count=x",
                               "need option: --port"}));
    EXPECT_FALSE(parse(parser, args));
    // Equal lists after the second parse show that errors and loose arguments are replaced, not
    // appended to.
    EXPECT_EQ(parser.errors(), errors);
    EXPECT_EQ(parser.loose_args(), loose);
    EXPECT_TRUE(parser.is_given("quiet"));
    EXPECT_EQ(parser.value_of<int>("count"), 4);
}

TEST(ParserLifecycle, ProgramNameComesFromTheFirstParseOnly) {
    cmdline::parser parser;
    // Before the first parse the program name is empty, which leaves two spaces after "usage:".
    EXPECT_EQ(parser.usage_text(), "usage:  [options] ... \noptions:\n");
    const char *first[] = {"first"};
    const char *second[] = {"second", "loose"};
    EXPECT_TRUE(parser.parse_args(1, first));
    // The second parse brings its own argv[0], "second", which is neither taken as the program
    // name nor listed as a loose argument.
    EXPECT_TRUE(parser.parse_args(2, second));
    EXPECT_EQ(parser.loose_args(), strings{"loose"});
    EXPECT_EQ(parser.usage_text(), "usage: first [options] ... \noptions:\n");
}

TEST(ParserLifecycle, NoProgramNameIsAnError) {
    cmdline::parser parser;
    parser.add_option<int>("count", 'c', "how many", true, 0);
    const char *argv[] = {"prog", "-c", "1"};
    // A good parse comes first, so that the later calls have a program name and a given count that
    // they could disturb.
    EXPECT_TRUE(parser.parse_args(3, argv));
    for (int argc : {0, -1}) {
        EXPECT_FALSE(parser.parse_args(argc, argv));
        // The call stops at this one error. The usage text below still shows "prog" from the
        // earlier parse.
        EXPECT_EQ(parser.errors(), strings{"argument number must be longer than 0"});
    }
    EXPECT_EQ(parser.usage_text().rfind("usage: prog ", 0), 0u);
}

TEST(ParserLifecycle, MissingOptionsAreReportedInByteOrderOfLongNames) {
    cmdline::parser parser;
    // Registered out of order; 0xC3 sorts after 'z' as an unsigned byte, and a prefix first.
    parser.add_option<std::string>("\xC3\xA9tat", 0, "state", true, "");
    parser.add_option<std::string>("zeta", 0, "z", true, "");
    parser.add_option<std::string>("output", 0, "o", true, "");
    parser.add_option<std::string>("out", 0, "o", true, "");
    parser.add_option<std::string>("Zeta", 0, "Z", true, "");
    parser.add_option<std::string>("optional", 0, "not needed", false, "");
    EXPECT_FALSE(parse(parser, {}));
    // As unsigned bytes the first letters order as 'Z' (0x5A), 'o' (0x6F), 'z' (0x7A), then 0xC3.
    // With signed characters 0xC3 would be negative and come first. "optional" is not required and
    // so is not listed.
    EXPECT_EQ(parser.errors(),
              (strings{"need option: --Zeta", "need option: --out", "need option: --output",
                       "need option: --zeta", "need option: --\xC3\xA9tat"}));
    EXPECT_EQ(parser.first_error(), "need option: --Zeta");
}

TEST(ParserLifecycle, SharedLetterStopsTheParseWithOneError) {
    cmdline::parser parser;
    parser.add_option<std::string>("name", 'x', "who", true, "");
    parser.add_flag("extra", 'x', "more");
    // Two options with letter 0 do not clash, since 0 stands for no letter; the shared 'x' is the
    // one conflict here.
    parser.add_flag("empty", 0, "no letter");
    parser.add_flag("other", 0, "no letter either");
    // The ambiguity is found before the arguments are looked at: "--bogus" is not reported,
    // "loose" is not collected and --name is not set. The second round shows that the error is not
    // added twice.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(parse(parser, {"--bogus", "loose", "--name=a", "-x"}));
        EXPECT_EQ(parser.errors(), strings{"short option 'x' is ambiguous"});
        EXPECT_TRUE(parser.loose_args().empty());
        EXPECT_FALSE(parser.is_given("name"));
    }
    // The program name is recorded even though the parse stopped early.
    EXPECT_EQ(parser.usage_text().rfind("usage: prog --name=string ", 0), 0u);
}

TEST(ParserLifecycle, OptionWithEmptyLongNameHasNoLetter) {
    cmdline::parser parser;
    parser.add_flag("", 'x', "nameless");
    parser.add_flag("extra", 'x', "more");
    // With both options claiming 'x' this would be ambiguous, but the letter of the nameless
    // option does not count, so "-x" sets extra alone.
    EXPECT_TRUE(parse(parser, {"-x"}));
    EXPECT_TRUE(parser.is_given("extra"));
    // The empty name is registered here, so the query answers false; on a parser without such an
    // option, looking up "" throws.
    EXPECT_FALSE(parser.is_given(""));
}

TEST(ParserQueries, MistakesOfTheCallerThrowWithTheirTexts) {
    cmdline::parser parser;
    register_sample_options(parser);
    // Taken before the refused definitions, to be compared after them: a rejected add_flag or
    // add_option must not leave a trace in the usage text.
    const std::string usage_before = parser.usage_text();
    struct thrown_case {
        const char *expected;
        std::function<void()> call;
    };
    // The calls run in turn on the same parser, captured by reference. A long name may be defined
    // once, whatever kind of option, letter or reader the second definition brings. A query fails
    // on an unknown name or on a value type other than the registered one, and a flag has no value
    // type at all.
    const thrown_case cases[] = {
        {"multiple definition: name", [&] { parser.add_flag("name", 'm', "again"); }},
        {"multiple definition: quiet",
         [&] { parser.add_option<int>("quiet", 'Q', "again", false, 0); }},
        {"multiple definition: port",
         [&] {
             parser.add_option<int>("port", 0, "again", false, 0, cmdline::make_range_reader(1, 2));
         }},
        {"there is no flag: --nope", [&] { parser.is_given("nope"); }},
        {"there is no flag: --nope", [&] { parser.value_of<int>("nope"); }},
        {"there is no flag: --", [&] { parser.value_of<std::string>(""); }},
        {"type mismatch flag 'name'", [&] { parser.value_of<int>("name"); }},
        {"type mismatch flag 'count'", [&] { parser.value_of<std::string>("count"); }},
        {"type mismatch flag 'quiet'", [&] { parser.value_of<int>("quiet"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            c.call();
            // Reached when the call returns normally. An exception of another type is not caught
            // here and fails the test through gtest.
            ADD_FAILURE() << "nothing thrown";
        } catch (const cmdline::cmdline_error &e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
    EXPECT_EQ(parser.usage_text(), usage_before);
    // Any reader of the right value type passes the type check.
    EXPECT_EQ(parser.value_of<int>("port"), 0);
    EXPECT_EQ(parser.value_of<int>("count"), 0);
}

TEST(UsageText, AlignsHelpTextsBehindTheLongestName) {
    cmdline::parser parser;
    parser.add_option<int>("id", 'i', "identifier", true, 0);
    parser.add_flag("verbose", 0, "talk");
    parser.add_option<std::string>("longest_name", 'L', "file", false, "a.out");
    parser.add_option<std::string>("in", 0, "input", true, "");
    const char *argv[] = {"tool"};
    // The result is ignored: the parse fails because --id and --in are missing, but it still
    // records "tool" as the program name.
    parser.parse_args(1, argv);
    // Required options appear in the first line in the order of registration, the optional ones as
    // "[options]". The help texts start four spaces after the longest name: "longest_name" has 12
    // characters, so "id" is followed by 10 + 4 = 14 spaces. An option without a letter is
    // indented by six spaces, the width of "  -i, ".
    EXPECT_EQ(parser.usage_text(),
              "usage: tool --id=int --in=string [options] ... \n"
              "options:\n"
              "  -i, --id              identifier (int)\n"
              "      --verbose         talk\n"
              "  -L, --longest_name    file (string [=a.out])\n"
              "      --in              input (string)\n");
}

}  // namespace
