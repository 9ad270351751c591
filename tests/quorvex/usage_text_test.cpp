/*
 * Checks the command line of quorvex by filling a cmdline::parser through register_tool_options
 * and feeding it argument lists. The first tests pin down what a user sees: the usage text, the
 * stored values and the exact error messages in their order. The later ones throw odd and random
 * arguments at the parser and compare its whole state with that of parser_model, a second
 * statement of the same rules. Both kinds add the program name as the first argument, in parse or
 * in expect_sound_parse, so the lists in the tests hold only what follows it.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line/cmdline.h"
#include "parser_model.h"
#include "quorvex/option_table.h"

namespace {

using strings = std::vector<std::string>;

// argv holds exactly argc pointers, so the sanitizer build catches a read past the end.
bool parse(cmdline::parser &parser, const strings &args) {
    // The pointers borrow from args, which is often a temporary that is gone once the call
    // returns. Tests read values after that, so they rely on the parser keeping its own copies.
    std::vector<const char *> argv{"quorvex"};
    for (const auto &arg : args) {
        argv.push_back(arg.c_str());
    }
    return parser.parse_args(static_cast<int>(argv.size()), argv.data());
}

class ToolOptions : public ::testing::Test {
  protected:
    void SetUp() override { register_tool_options(parser); }
    cmdline::parser parser;
};

// The text is compared whole, so a change to an option's wording, order, type or default shows up
// here. The six options without a default are the ones named in the usage line, and the parse of
// no arguments fails for lack of them; its result is not looked at.
TEST_F(ToolOptions, UsageTextIsTheFourteenLines) {
    parse(parser, {});
    EXPECT_EQ(parser.usage_text(),
              "usage: quorvex --firmware_key=string --signature_key=string "
              "--signature_pub_key=string --ori_firmware=string --output=string "
              "--product_id=int [options] ... \n"
              "options:\n"
              "  -e, --firmware_key         name of firmware_key to generate key to encrypt "
              "firmware (string)\n"
              "  -s, --signature_key        path of private_key to signature firmware (string)\n"
              "  -p, --signature_pub_key    name to public_key to signature firmware (string)\n"
              "  -r, --rand_number          name of 32 bytes random numbers to encrypt firmware "
              "(string [=])\n"
              "  -f, --ori_firmware         path of firmware before encrypted and signed and with "
              "infoheader(48bytes) (string)\n"
              "  -o, --output               path to after encrypted and signed fw (string)\n"
              "  -n, --random_output        path to save the random_number.bin (string [=])\n"
              "  -i, --product_id           product id to encrypt firmware (int)\n"
              "  -v, --ivnonce              using custom ivnonce (int [=0])\n"
              "  -a, --base_addr            using custom base_addr, hex format (string [=])\n"
              "  -h, --hex                  generate hex file (string [=])\n"
              "      --help                 print this message\n");
}

const strings required = {"-e", "fw.key",    "-s", "sig.der",        "-p", "sig.pub",
                          "-f", "plain.bin", "-o", "out/secure.bin", "-i", "7"};

// The required options go first, so an option under test stays last: with {"-h"} nothing follows
// -h, and it is refused for having no value. An option given again in args comes after its valid
// first value.
strings with_required(strings args) {
    args.insert(args.begin(), required.begin(), required.end());
    return args;
}

// Mixes the ways to give a value: as the next argument, after an equals sign, and empty. The -5
// after --ivnonce must be read as its value although it starts with a dash.
TEST_F(ToolOptions, AcceptsAFullCommandLine) {
    ASSERT_TRUE(parse(parser, with_required({"--ivnonce", "-5", "--hex=1", "-a", "0x8000",
                                             "--random_output=", "-r", "rand.bin"})));
    EXPECT_EQ(parser.value_of<std::string>("firmware_key"), "fw.key");
    EXPECT_EQ(parser.value_of<std::string>("output"), "out/secure.bin");
    EXPECT_EQ(parser.value_of<int>("product_id"), 7);
    EXPECT_EQ(parser.value_of<int>("ivnonce"), -5);
    EXPECT_EQ(parser.value_of<std::string>("hex"), "1");
    EXPECT_EQ(parser.value_of<std::string>("base_addr"), "0x8000");
    // The default of random_output is empty too, so only is_given can tell "--random_output=" from
    // an option left out.
    EXPECT_TRUE(parser.is_given("random_output"));
    EXPECT_EQ(parser.value_of<std::string>("random_output"), "");
    EXPECT_EQ(parser.value_of<std::string>("rand_number"), "rand.bin");
    EXPECT_FALSE(parser.is_given("help"));
    EXPECT_TRUE(parser.loose_args().empty());
}

TEST_F(ToolOptions, RefusesWithTheToolsMessages) {
    struct Refusal {
        strings args;
        strings errors;
    };
    // Errors from reading the arguments come first, then the missing options in alphabetical
    // order. In "-fo a b", o takes "a" and f gets nothing, so ori_firmware is listed twice, as
    // lacking its value and as missing, while output is not listed. A refused value does not count
    // as given: --product_id=-1 alone also leaves the option missing, but after a valid 7 it would
    // not.
    const Refusal cases[] = {
        {{"-fo", "a", "b"},
         {"option needs value: --ori_firmware", "need option: --firmware_key",
          "need option: --ori_firmware", "need option: --product_id",
          "need option: --signature_key", "need option: --signature_pub_key"}},
        {with_required({"-h"}), {"option needs value: --hex"}},
        {with_required({"-v"}), {"option needs value: --ivnonce"}},
        {with_required({"--output"}), {"option needs value: --output"}},
        {with_required({"--product_id=65536"}),
         {"option value is invalid: --product_id=65536"}},  // the earlier 7 stays
        {{"-e", "k", "-s", "s", "-p", "p", "-f", "f", "-o", "o", "--product_id", "-1"},
         {"option value is invalid: --product_id=-1", "need option: --product_id"}},
        {with_required({"-?"}), {"undefined short option: -?"}},
        {with_required({"--help=x"}), {"option value is invalid: --help=x"}},
    };
    for (const auto &c : cases) {
        // A new parser for each case keeps the values and errors of one case out of the next.
        cmdline::parser fresh;
        register_tool_options(fresh);
        std::string joined;
        for (const auto &arg : c.args) {
            joined += " [" + arg + "]";
        }
        SCOPED_TRACE("args:" + joined);
        EXPECT_FALSE(parse(fresh, c.args));
        EXPECT_EQ(fresh.errors(), c.errors);
        EXPECT_FALSE(fresh.is_given("help"));
    }
}

TEST_F(ToolOptions, GroupedLettersGiveTheLastOneTheNextArgument) {
    // The parse fails because of f and the missing options, yet what was read is kept: output
    // holds "a" and "b" stays a loose argument.
    EXPECT_FALSE(parse(parser, {"-fo", "a", "b"}));
    EXPECT_EQ(parser.value_of<std::string>("output"), "a");
    EXPECT_FALSE(parser.is_given("ori_firmware"));
    EXPECT_EQ(parser.loose_args(), strings{"b"});
}

// A parse of args ends where the model of the rules ends (the same errors in order, loose
// arguments, options and values), and parsing them again changes nothing.
void expect_sound_parse(const strings &args) {
    strings argv{"quorvex"};
    argv.insert(argv.end(), args.begin(), args.end());
    cmdline::parser parser;
    register_tool_options(parser);
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own.
    // If that assertion fails it leaves only this function, and the caller goes on.
    parser_model::State first;
    ASSERT_NO_THROW(first = parser_model::parse_once(parser, argv));
    EXPECT_EQ(first.result, first.errors.empty());
    EXPECT_EQ(first.first_error, first.errors.empty() ? "" : first.errors.front());
    parser_model::Model model;
    EXPECT_TRUE(first == model.parse(argv)) << "the parse differs from the model";
    // The same parser object is used again, so errors, loose arguments or values left over from
    // the first parse would show as a difference.
    EXPECT_TRUE(parser_model::parse_once(parser, argv) == first) << "a second parse differs";
}

TEST(ToolOptionsBadInput, OddArgumentsNeverBreakTheParse) {
    const std::string huge(1 << 20, 'x');
    std::string high_bytes;
    // The counter is an int because an unsigned char would wrap from 0xff to 0 and never end the
    // loop. The 128 bytes are negative where char is signed, which trips code that uses them as an
    // index or passes them to ctype functions unconverted.
    for (int byte = 0x80; byte <= 0xff; ++byte) {
        high_bytes += static_cast<char>(byte);
    }
    const std::vector<strings> vectors = {
        {""},
        {"", "", ""},
        {"-e", ""},
        {"--" + huge},
        {"--output=" + huge},
        {"-o", huge},
        {huge},
        {"-" + high_bytes},
        {"--" + high_bytes + "=" + high_bytes},
        {"--product_id", high_bytes},
        with_required({"--hex", "\xff", "-v", "\x80"}),
        strings(10000, "-e"),
        strings(10000, "--output=x"),
        strings(10000, "loose"),
        strings(10000, "-"),
    };
    for (const auto &args : vectors) {
        // Only the count is traced: some vectors hold an argument of a megabyte or 10000 entries.
        SCOPED_TRACE("argument count " + std::to_string(args.size()));
        expect_sound_parse(args);
    }

    cmdline::parser parser;
    register_tool_options(parser);
    // One error per letter of a long group, then the six missing options.
    EXPECT_FALSE(parse(parser, {"-" + std::string(1000, 'x')}));
    EXPECT_EQ(parser.errors().size(), 1000u + 6u);
    // The parser is used a second time here, and its result is ignored because the required
    // options are still missing. Only the number of loose arguments matters.
    parse(parser, strings(10000, "loose"));
    EXPECT_EQ(parser.loose_args().size(), 10000u);
}

TEST(ToolOptionsBadInput, RandomArgumentVectorsNeverBreakTheParse) {
    // The twelve long options must stay first, since pick(12) below draws from them alone. The
    // rest are short options, bare punctuation and values near the limits, such as 65535 and
    // 65536.
    const strings pieces = {"--firmware_key",
                            "--signature_key",
                            "--signature_pub_key",
                            "--rand_number",
                            "--ori_firmware",
                            "--output",
                            "--random_output",
                            "--product_id",
                            "--ivnonce",
                            "--base_addr",
                            "--hex",
                            "--help",
                            "-e",
                            "-s",
                            "-p",
                            "-r",
                            "-f",
                            "-o",
                            "-n",
                            "-i",
                            "-v",
                            "-a",
                            "-h",
                            "-",
                            "--",
                            "=",
                            "-?",
                            "--bogus",
                            "0",
                            "65535",
                            "65536",
                            "-1",
                            "2147483648",
                            " 7",
                            "7 ",
                            "x"};
    // The eleven short options, then characters that are not options or have a meaning of their
    // own.
    const std::string letters = "esprfonivah?xz-=";
    // A fixed seed repeats the same vectors with the same standard library, so the round number in
    // a failure is enough to find it again.
    std::mt19937 generator(20240611);
    // Gives an index from 0 to n - 1. n must not be 0, as n - 1 would wrap.
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
    };
    for (int round = 0; round < 3000; ++round) {
        strings args(pick(14));
        for (auto &arg : args) {
            switch (pick(5)) {
                case 0:  // a known piece
                case 1:
                    arg = pieces[pick(pieces.size())];
                    break;
                case 2:  // a known piece with a value glued on
                    // The value may itself look like an option, as in "--output=--hex".
                    arg = pieces[pick(12)] + "=" + pieces[pick(pieces.size())];
                    break;
                case 3:  // grouped letters
                    arg = "-";
                    // pick runs once, in the loop's start, and gives 0 to 4 letters; with 0 the
                    // argument is a lone dash.
                    for (std::size_t k = pick(5); k > 0; --k) {
                        arg += letters[pick(letters.size())];
                    }
                    break;
                default:  // random bytes, any but zero
                    for (std::size_t k = pick(9); k > 0; --k) {
                        // 1 + pick(255) gives 1 to 255. A zero byte would end the C string early,
                        // and the parser would see a shorter argument than the one in args.
                        arg += static_cast<char>(1 + pick(255));
                    }
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        expect_sound_parse(args);
        // Stops at the first bad round, or one fault could be reported up to 3000 times.
        if (HasFailure()) {
            break;
        }
    }
}

}  // namespace
