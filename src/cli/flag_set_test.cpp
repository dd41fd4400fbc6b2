/*
 * Pins down the flag parser, its error texts, the help layout and the character quoting with
 * tables of inputs and exact expected results. The parser tests share kFlags and run parseFlags
 * afresh for every row, so rows do not affect one another. Texts are compared whole, so a changed
 * blank or quote in a message fails a test.
 */
#include "cli/flag_set.hpp"

#include <gtest/gtest.h>

namespace wendal::cli {
namespace {

// One flag has a letter and the other has none, which covers both forms of the name in value
// errors and both indents in the help.
const std::vector<BoolFlag> kFlags = {
    {"help", 'h', "help for serve"},
    {"no-descriptions", 0, "disable completion descriptions"},
};

TEST(ParseFlags, SeparatesFlagsFromArguments) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> args;
        std::map<std::string, bool> values;
    };
    for (const auto& c : std::vector<Case>{
             {{}, {}, {}},
             {{"a", "--help", "b"}, {"a", "b"}, {{"help", true}}},
             {{"-h"}, {}, {{"help", true}}},
             {{"-hh", "--no-descriptions"}, {}, {{"help", true}, {"no-descriptions", true}}},
             {{"--help=false"}, {}, {{"help", false}}},
             {{"-h=F", "x"}, {"x"}, {{"help", false}}},
             {{"-", ""}, {"-", ""}, {}},                            // not flags at all
             {{"a", "--", "--help", "-x"}, {"a", "--help", "-x"}, {}},  // "--" ends the flags
         }) {
        Result<ParsedFlags> parsed = parseFlags(kFlags, c.words);
        // Must be an ASSERT: the lines below reach into the result, which holds no flags after an
        // error.
        ASSERT_TRUE(parsed.ok()) << ::testing::PrintToString(c.words) << ": " << parsed.error().message;
        EXPECT_EQ(parsed->args, c.args) << ::testing::PrintToString(c.words);
        // Comparing the whole map also proves that flags which were not given are absent, not
        // stored as false.
        EXPECT_EQ(parsed->values, c.values) << ::testing::PrintToString(c.words);
    }
}

TEST(ParseFlags, ReportsErrorsAsPflagWordsThem) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // The rows also fix what is left out of a message: "--bogus=1" is reported without its value.
    for (const auto& c : std::vector<Case>{
             {{"--bogus"}, "unknown flag: --bogus"},
             {{"--bogus=1"}, "unknown flag: --bogus"},
             {{"-x"}, "unknown shorthand flag: 'x' in -x"},
             {{"-hxy"}, "unknown shorthand flag: 'x' in -xy"},  // -h is taken first
             {{"-h="}, "unknown shorthand flag: '=' in -="},
             {{"---x"}, "bad flag syntax: ---x"},
             {{"--=x"}, "bad flag syntax: --=x"},
             {{"--help=maybe"},
              "invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
             {{"--no-descriptions=2"},
              "invalid argument \"2\" for \"--no-descriptions\" flag: strconv.ParseBool: parsing \"2\": invalid syntax"},
             {{"ok", "--bogus", "--help"}, "unknown flag: --bogus"},  // an error wins over --help
         }) {
        Result<ParsedFlags> parsed = parseFlags(kFlags, c.words);
        // Stops here on an unexpected success, since there would be no error to read the message
        // from.
        ASSERT_FALSE(parsed.ok()) << ::testing::PrintToString(c.words);
        EXPECT_EQ(parsed.error().message, c.error);
    }
}

TEST(FlagUsages, AlignsDescriptionsSortedByName) {
    EXPECT_EQ(flagUsages({{"help", 'h', "help for serve"}}), "  -h, --help   help for serve\n");
    // The flags go in as no-descriptions, help, so the expected order can come only from the sort.
    EXPECT_EQ(flagUsages({kFlags[1], kFlags[0]}),
              "  -h, --help              help for serve\n"
              "      --no-descriptions   disable completion descriptions\n");
}

TEST(GoQuoteChar, QuotesLikeGoPercentQOnAByte) {
    struct Case {
        unsigned char in;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {'x', "'x'"},
             {'\'', "'\\''"},
             {'"', "'\"'"},
             {'\\', "'\\\\'"},
             {'\n', "'\\n'"},
             {0x00, "'\\x00'"},
             {0x7F, "'\\x7f'"},
             {0x85, "'\\u0085'"},
             {0xA0, "'\\u00a0'"},
             {0xE9, "'\xc3\xa9'"},  // é
         }) {
        // Printed as a number, because a raw control byte would be unreadable in the failure
        // output.
        EXPECT_EQ(goQuoteChar(c.in), c.out) << int(c.in);
    }
}

}  // namespace
}  // namespace wendal::cli
