/*
 * Tests the parser on strings alone, and the loader through a real file and the real process
 * environment. The parser tests compare ordered pairs or expect no result; the fixture tests write
 * a temporary file, load it and read the variables back with getenv. As the environment outlives a
 * test, the fixture clears its variables after each one.
 */
#include "base/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace wendal {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, Parses) {
    struct Case {
        std::string text;
        Vars vars;
    };
    // In "A=$B${C}-$a" both unknown names vanish and "$a" stays, as names have no lowercase
    // letters. In "value # one # two" the search runs from the end, so only "# two" is cut.
    const Case cases[] = {
        {"", {}},
        {"\n  # comment\n\t A=1\n\n", {{"A", "1"}}},
        {"export B=2\nexport=3\nexportC=4", {{"B", "2"}, {"export", "3"}, {"exportC", "4"}}},
        {"a.b_C9 : x\nD:y", {{"a.b_C9", "x"}, {"D", "y"}}},
        {"A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
        {"A=1\nB=\"${A}x\"", {{"A", "1"}, {"B", "1x"}}},
        {"A=$B${C}-$a\nB=$A", {{"A", "-$a"}, {"B", "-$a"}}},  // only earlier statements count
        {"A=1\nB=\"\\$A \\${A} $ ${A\"", {{"A", "1"}, {"B", "$A ${A} $ ${A"}}},
        {"A=1\nB=x\\$A\\y", {{"A", "1"}, {"B", "x$A\\y"}}},
        {"A=1\nB='$A \\n \\' x'", {{"A", "1"}, {"B", "$A \\n \\' x"}}},
        {"B=\"a\\nb\\rc\\\"d\\\\e\\qf\"", {{"B", "a\nb\rc\"d\\eqf"}}},
        {"B=\"multi\nline\" # after\n", {{"B", "multi\nline"}}},
        {"B=  value # one # two  \n", {{"B", "value # one"}}},
        {"B=a#b\nC=#c\nD=", {{"B", "a#b"}, {"C", "#c"}, {"D", ""}}},
        // A number sign after the blanks that follow the separator starts a comment too.
        {"A= # c\nB:\t# set me\nC=  #x # y", {{"A", ""}, {"B", ""}, {"C", "#x"}}},
        {"A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
    };
    for (const auto& c : cases) {
        const auto vars = parseDotenv(c.text);
        // Must be fatal, since the next line dereferences the result.
        ASSERT_TRUE(vars.has_value()) << c.text;
        // Order counts too: a repeated key keeps its first position and takes the last value.
        EXPECT_EQ(*vars, c.vars) << c.text;
    }
}

TEST(Dotenv, RefusesMalformedFiles) {
    const std::string cases[] = {
        "A=1\nB=\"open\nC=3",  // unterminated quote
        "A='open",
        "A=\"x\\\"",           // the only closing quote is escaped
        "A=1\nJUST_A_WORD\n",  // no separator
        "A-B=1",               // not a key character
        "=1",
        "A=\"x\" B=2",         // a statement after a quoted value
    };
    for (const auto& text : cases) EXPECT_FALSE(parseDotenv(text).has_value()) << text;
}

class DotenvFile : public ::testing::Test {
protected:
    // Loading never overwrites, so a variable left set here would hide the value a later test
    // loads.
    void TearDown() override {
        for (const char* name : {"WENDAL_DOTENV_A", "WENDAL_DOTENV_B", "WENDAL_DOTENV_C"}) unsetenv(name);
        std::filesystem::remove(path_);
    }

    // The temporary stream closes at the end of the statement, so the text is on disk before
    // loadDotenv opens the file.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    // The process id keeps test processes running side by side from sharing a file.
    std::string path_ = (std::filesystem::temp_directory_path() /
                         ("wendal-dotenv-" + std::to_string(getpid()))).string();
};

TEST_F(DotenvFile, EnvironmentWins) {
    setenv("WENDAL_DOTENV_A", "env", 1);
    setenv("WENDAL_DOTENV_B", "", 1);
    write("WENDAL_DOTENV_A=file\nWENDAL_DOTENV_B=file\nWENDAL_DOTENV_C=$WENDAL_DOTENV_A\n");
    loadDotenv(path_);
    EXPECT_STREQ(getenv("WENDAL_DOTENV_A"), "env");
    EXPECT_STREQ(getenv("WENDAL_DOTENV_B"), "");
    EXPECT_STREQ(getenv("WENDAL_DOTENV_C"), "file");  // references see the file, not the environment
}

TEST_F(DotenvFile, MalformedOrMissingFileAppliesNothing) {
    // The valid first line shows that parsing finishes before anything is set.
    write("WENDAL_DOTENV_A=1\nWENDAL_DOTENV_B='unterminated\n");
    loadDotenv(path_);
    EXPECT_EQ(getenv("WENDAL_DOTENV_A"), nullptr);

    std::filesystem::remove(path_);
    loadDotenv(path_);
    loadDotenv(std::filesystem::temp_directory_path().string());  // a directory
    EXPECT_EQ(getenv("WENDAL_DOTENV_A"), nullptr);
}

}  // namespace
}  // namespace wendal
