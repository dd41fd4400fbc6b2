/*
 * Drives the dispatcher with a fixed set of three commands and compares its two output streams,
 * its error and the action it ran with exact expectations. A local dispatch() builds a new
 * CommandLine for each call and gathers the results into an Outcome, so cases share no state. The
 * expected help texts are put together from pieces because help is a description, a blank line and
 * the usage, while errors print the usage alone. The last tests write the generated bash script to
 * a temporary file and let a real bash source it, so they need bash on the path.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace wendal::cli {
namespace {

// What one dispatch did: its two output streams, the error it returned, the action it ran.
struct Outcome {
    std::string out;
    std::string err;
    // Stays empty on success, which keeps "no error" distinct from an error with an empty message.
    std::optional<std::string> error;
    // Names are appended, so an action that ran twice would show as "serveserve" and fail the
    // comparison. Empty means that no action ran.
    std::string ran;
    std::vector<std::string> arguments;  // what the action got
};

// The actions write into `outcome` through a reference, so it is declared before `line` and
// outlives it.
Outcome dispatch(const std::vector<std::string>& args) {
    Outcome outcome;
    CommandLine line("wendal-vpn-server", "Wendal VPN Server a web ui for wireguard");
    // Makes the action for one command. The name is captured by value because the parameter is
    // gone once the inner lambda is returned; the outcome is captured by reference so that the run
    // is visible to this function.
    auto runs = [&outcome](std::string name) {
        return [&outcome, name](const ParsedFlags& arguments) {
            outcome.ran += name;
            outcome.arguments = arguments.args;
        };
    };
    // This order is not alphabetical, which lets the tests tell help, sorted by name, from
    // suggestions, which keep the order added.
    line.add({"serve", "Start the server", runs("serve")});
    line.add({"config", "Start the config listener", runs("config")});
    line.add({"import", "Import clients from wireguard ui", runs("import")});
    std::ostringstream out, err;
    Status status = line.dispatch(args, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    if (!status) outcome.error = status.error().message;
    return outcome;
}

// The root's usage up to its flags. Short texts start in one column: `completion` has ten letters
// and two blanks after it, `help` has four letters and eight blanks.
const std::string kRootCommands =
    "Usage:\n"
    "  wendal-vpn-server [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  config      Start the config listener\n"
    "  help        Help about any command\n"
    "  import      Import clients from wireguard ui\n"
    "  serve       Start the server\n";
// A separate piece because the usage shown for an unknown help topic leaves this section out.
const std::string kRootFlags =
    "\n"
    "Flags:\n"
    "  -h, --help   help for wendal-vpn-server\n";
// Brings its own leading blank line, so it can follow either kRootFlags or kRootCommands directly.
const std::string kRootMore =
    "\n"
    "Use \"wendal-vpn-server [command] --help\" for more information about a command.\n";
// Strings at namespace scope are initialized from top to bottom within a file, so the pieces must
// stay above this line. Moved below it, they would be read before they are constructed.
const std::string kRootUsage = kRootCommands + kRootFlags + kRootMore;
const std::string kRootHelp = "Wendal VPN Server a web ui for wireguard\n\n" + kRootUsage;

// A command without subcommands: the usage line ends in [flags], and there is neither a command
// list nor the closing hint.
const std::string kServeUsage =
    "Usage:\n"
    "  wendal-vpn-server serve [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for serve\n";
const std::string kServeHelp = "Start the server\n\n" + kServeUsage;

// Here a longer text stands where kServeHelp has the one-line short text; the root's list still
// shows the short one. The closing hint names the whole path, `wendal-vpn-server completion`.
const std::string kCompletionHelp =
    "Generate the autocompletion script for wendal-vpn-server for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n"
    "\n"
    "Usage:\n"
    "  wendal-vpn-server completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Use \"wendal-vpn-server completion [command] --help\" for more information about a command.\n";

const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type wendal-vpn-server help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  wendal-vpn-server help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// The usage line has no [flags] although flags are listed. A flag without a shorthand is indented
// by four more blanks so that the long names line up, and descriptions start three blanks after
// the longest name.
const std::string kBashUsage =
    "Usage:\n"
    "  wendal-vpn-server completion bash\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n";

// Added to the expectations because all cases of a loop fail on the same source line; the printed
// arguments tell which case it was.
std::string show(const std::vector<std::string>& args) { return ::testing::PrintToString(args); }

// Asking for help counts as success: nothing goes to the error stream, no error is returned and no
// action runs, even when a command such as serve is named.
TEST(Dispatch, PrintsHelpOnStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // An empty argument list asks for the root's help just as -h does. Words after the command
    // that was found do not matter, so `help serve extra` equals `help serve`, and -h is honoured
    // between other words.
    for (const auto& c : std::vector<Case>{
             {{}, kRootHelp},
             {{"help"}, kRootHelp},
             {{"-h"}, kRootHelp},
             {{"--help"}, kRootHelp},
             {{"help", "serve"}, kServeHelp},
             {{"help", "serve", "extra"}, kServeHelp},
             {{"serve", "--help"}, kServeHelp},
             {{"serve", "extra", "-h", "words"}, kServeHelp},
             {{"help", "help"}, kHelpHelp},
             {{"help", "--help"}, kHelpHelp},
             {{"completion"}, kCompletionHelp},
             {{"completion", "bogus"}, kCompletionHelp},  // not runnable: any word shows its help
             {{"help", "completion"}, kCompletionHelp},
             // The command is looked up before any flag is known, so a flag in front takes the next word
             // as its value: this is the root's --help, as in cobra.
             {{"--help", "serve"}, kRootHelp},
         }) {
        Outcome outcome = dispatch(c.args);
        EXPECT_EQ(outcome.out, c.out) << show(c.args);
        EXPECT_EQ(outcome.err, "") << show(c.args);
        EXPECT_EQ(outcome.error, std::nullopt) << show(c.args);
        EXPECT_EQ(outcome.ran, "") << show(c.args);
    }
}

// The test actions print nothing, so empty streams show that the dispatcher adds no output of its
// own to a successful run.
TEST(Dispatch, RunsTheNamedCommandIgnoringExtraWords) {
    struct Case {
        std::vector<std::string> args;
        std::string ran;
    };
    // After "--" both --bogus and -x are plain words; in front of it they would be unknown flags.
    // `--help=false` sets the help flag to off, so the command runs instead of showing its help.
    for (const auto& c : std::vector<Case>{
             {{"serve"}, "serve"},
             {{"config"}, "config"},
             {{"import", "/var/lib/wireguard-ui"}, "import"},
             {{"serve", "extra", "words"}, "serve"},
             {{"serve", "--", "--bogus", "-x"}, "serve"},  // "--" ends the flags
             {{"serve", "--help=false"}, "serve"},
         }) {
        Outcome outcome = dispatch(c.args);
        EXPECT_EQ(outcome.ran, c.ran) << show(c.args);
        EXPECT_EQ(outcome.out, "") << show(c.args);
        EXPECT_EQ(outcome.err, "") << show(c.args);
        EXPECT_EQ(outcome.error, std::nullopt) << show(c.args);
    }
}

// The action gets the words after its name that are not flags, wherever they stand.
TEST(Dispatch, TheActionGetsItsArguments) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> arguments;
    };
    // The "--" itself is dropped but what follows is kept, so `-dir` arrives as a word. An empty
    // word is kept too, and a later word that equals a command name stays an argument: `import
    // serve` runs import with "serve".
    for (const auto& c : std::vector<Case>{
             {{"import"}, {}},
             {{"import", "/var/lib/wireguard-ui"}, {"/var/lib/wireguard-ui"}},
             {{"import", "a", "b"}, {"a", "b"}},
             {{"import", "--", "-dir"}, {"-dir"}},
             {{"import", "--help=false", "dir"}, {"dir"}},
             {{"import", ""}, {""}},
             {{"import", "serve"}, {"serve"}},
         }) {
        Outcome outcome = dispatch(c.args);
        EXPECT_EQ(outcome.ran, "import") << show(c.args);
        EXPECT_EQ(outcome.arguments, c.arguments) << show(c.args);
    }
}

// For an unknown command the error is followed by a hint to run --help, not by the usage that flag
// errors print.
TEST(Dispatch, RejectsUnknownCommandsWithSuggestions) {
    struct Case {
        std::string word;
        std::string message;  // what the caller prints on standard output
    };
    const std::string kFor = " for \"wendal-vpn-server\"";
    // `serv`, `Serve`, `config2` and `imprt` are each one edit away from the command suggested,
    // while `bogus` and `xyz` are near none. In the last case the tab and the quote typed by the
    // user appear escaped in the message.
    for (const auto& c : std::vector<Case>{
             {"bogus", "unknown command \"bogus\"" + kFor},
             {"xyz", "unknown command \"xyz\"" + kFor},
             {"serv", "unknown command \"serv\"" + kFor + "\n\nDid you mean this?\n\tserve\n"},
             {"Serve", "unknown command \"Serve\"" + kFor + "\n\nDid you mean this?\n\tserve\n"},
             {"config2", "unknown command \"config2\"" + kFor + "\n\nDid you mean this?\n\tconfig\n"},
             {"imprt", "unknown command \"imprt\"" + kFor + "\n\nDid you mean this?\n\timport\n"},
             // By prefix, in the order the commands were added; `help` is never suggested.
             {"co", "unknown command \"co\"" + kFor + "\n\nDid you mean this?\n\tconfig\n\tcompletion\n"},
             {"hel", "unknown command \"hel\"" + kFor},
             {"tab\there\"", "unknown command \"tab\\there\\\"\"" + kFor},
         }) {
        // The extra word checks that the message names only the first one.
        Outcome outcome = dispatch({c.word, "more"});
        EXPECT_EQ(outcome.error, c.message);
        // A message with suggestions already ends in a newline, so a blank line separates them
        // from the "Run" hint; without suggestions the hint follows directly.
        EXPECT_EQ(outcome.err, "Error: " + c.message + "\nRun 'wendal-vpn-server --help' for usage.\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.ran, "");
    }
}

// The usage printed belongs to the command that was reached, so it shows how far the lookup got:
// `serve --bogus` prints the usage of serve, `--bogus serve` that of the root.
TEST(Dispatch, RejectsUnknownFlagsWithTheCommandsUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usage;
    };
    // Short flags are read letter by letter: in `-hx` the h is known and the x is not, so the
    // message names `-x` and the error wins over the help request. The value in `--bogus=1` is
    // left out of the message.
    for (const auto& c : std::vector<Case>{
             {{"--bogus"}, "unknown flag: --bogus", kRootUsage},
             {{"-x"}, "unknown shorthand flag: 'x' in -x", kRootUsage},
             {{"--bogus", "serve"}, "unknown flag: --bogus", kRootUsage},  // "serve" is taken as its value
             {{"serve", "--bogus"}, "unknown flag: --bogus", kServeUsage},
             {{"serve", "extra", "-hx"}, "unknown shorthand flag: 'x' in -x", kServeUsage},
             {{"completion", "bash", "--bogus=1"}, "unknown flag: --bogus", kBashUsage},
             {{"completion", "bash", "extra"},
              "unknown command \"extra\" for \"wendal-vpn-server completion bash\"", kBashUsage},
         }) {
        Outcome outcome = dispatch(c.args);
        EXPECT_EQ(outcome.error, c.message) << show(c.args);
        // The usage ends in a newline of its own, so the one added here leaves a blank line at the
        // end.
        EXPECT_EQ(outcome.err, "Error: " + c.message + "\n" + c.usage + "\n") << show(c.args);
        EXPECT_EQ(outcome.out, "") << show(c.args);
        EXPECT_EQ(outcome.ran, "") << show(c.args);
    }
}

// An unknown topic is not a dispatch error: the text goes to the error stream, yet the returned
// status is a success.
TEST(Dispatch, UnknownHelpTopicShowsTheRootUsageOnStandardError) {
    // The root has not run, so its help flag is not registered and its usage lists no flags.
    struct Case {
        std::vector<std::string> args;
        std::string topics;
    };
    // Topics appear as one bracketed list separated by blanks. `serve2` is one edit away from
    // serve, but no suggestion is made for help topics.
    for (const auto& c : std::vector<Case>{
             {{"help", "bogus"}, "[`bogus`]"},
             {{"help", "bo`gus", "x y"}, "[\"bo`gus\" `x y`]"},  // Go's %#q falls back to "%q"
             {{"help", "serve2"}, "[`serve2`]"},
         }) {
        Outcome outcome = dispatch(c.args);
        EXPECT_EQ(outcome.err, "Unknown help topic " + c.topics + "\n" + kRootCommands + kRootMore) << show(c.args);
        EXPECT_EQ(outcome.out, "") << show(c.args);
        EXPECT_EQ(outcome.error, std::nullopt) << show(c.args);
    }
}

// Looks for the names as plain text without running the scripts; the bash script is also run by
// the tests further down.
TEST(Completion, PrintsAScriptForEachShellNamingEveryCommand) {
    for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
        Outcome outcome = dispatch({"completion", shell});
        EXPECT_EQ(outcome.err, "") << shell;
        EXPECT_EQ(outcome.error, std::nullopt) << shell;
        EXPECT_NE(outcome.out.find("wendal-vpn-server"), std::string::npos) << shell;
        for (const char* word : {"completion", "config", "help", "import", "serve", "bash", "zsh", "fish", "powershell"})
            EXPECT_NE(outcome.out.find(word), std::string::npos) << shell << " lacks " << word;
    }
}

// Bash is not in the list because its script carries no descriptions with or without the flag.
TEST(Completion, NoDescriptionsLeavesOutTheShortTexts) {
    for (const std::string shell : {"zsh", "fish", "powershell"}) {
        // Shows that the text is there by default; without this check the search below would also
        // pass for a script that never had descriptions.
        EXPECT_NE(dispatch({"completion", shell}).out.find("Start the server"), std::string::npos) << shell;
        Outcome bare = dispatch({"completion", shell, "--no-descriptions"});
        EXPECT_EQ(bare.error, std::nullopt) << shell;
        EXPECT_EQ(bare.out.find("Start the server"), std::string::npos) << shell;
    }
}

// ---- The bash script, run by bash ----------------------------------------------------------

std::string shQuote(const std::string& text) {
    std::string quoted = "'";
    // A quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs the command through the system shell and returns its standard output. The exit status is
// not reported, so callers add 2>&1 to see error messages in the compared text.
std::string runShell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string output;
    // The buffer is not null-terminated, so the loop appends exactly the number of bytes read; a
    // count of zero ends it.
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // Waits for the child process; a stream opened by popen must be closed with pclose, not
    // fclose.
    pclose(pipe);
    return output;
}

// Each completion runs in a new bash that sources the script, sets the completion variables by
// hand as bash would on Tab, calls the function and prints its reply.
class BashCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        // Test cases run in parallel processes: each needs a script file of its own.
        script_ = ::testing::TempDir() + "wendal-vpn-server-completion-" + std::to_string(::getpid()) + ".bash";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before bash reads it.
        std::ofstream(script_) << dispatch({"completion", "bash"}).out;
    }
    void TearDown() override { std::remove(script_.c_str()); }

    // COMPREPLY after completing the last of `words`, which follow the program name.
    std::string complete(const std::vector<std::string>& words) const {
        // Words travel as positional parameters, not as script text. The word "bash" fills $0 and
        // the script path is $1; after the shift, $@ holds the program name and the words. For
        // `completion p` COMP_WORDS has three entries and COMP_CWORD is 2, the index of the last.
        // The two --no options keep the user's own bash setup out.
        std::string command = "bash --norc --noprofile -c " +
                              shQuote(R"(source "$1" || exit 1; shift
COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
__wendal_vpn_server_complete
printf '%s\n' "${COMPREPLY[*]}")") +
                              " bash " + shQuote(script_) + " wendal-vpn-server";
        // Quoting turns an empty word into '', which keeps it as an argument. That is how a case
        // says that the cursor stands after a blank with nothing typed yet.
        for (const std::string& word : words) command += " " + shQuote(word);
        return runShell(command + " 2>&1");
    }

    std::string script_;
};

// `complete -p` prints the registration as a command, so this pins both the function name, with
// hyphens turned into underscores, and the `-o default` that gives the fallback to file names.
TEST_F(BashCompletion, RegistersForTheProgram) {
    EXPECT_EQ(runShell("bash --norc --noprofile -c " + shQuote("source \"$1\" && complete -p wendal-vpn-server") +
                       " bash " + shQuote(script_) + " 2>&1"),
              "complete -o default -F __wendal_vpn_server_complete wendal-vpn-server\n");
}

TEST_F(BashCompletion, OffersCommandsShellsAndFlags) {
    struct Case {
        std::vector<std::string> words;
        std::string reply;
    };
    // The last word is the one being completed and the words before it select what is offered.
    // `help completion z` gives zsh because the command tree can also be walked below help.
    for (const auto& c : std::vector<Case>{
             {{""}, "completion config help import serve"},
             {{"se"}, "serve"},
             {{"c"}, "completion config"},
             {{"x"}, ""},
             {{"completion", ""}, "bash fish powershell zsh"},
             {{"completion", "p"}, "powershell"},
             {{"completion", "bash", ""}, ""},
             {{"help", "im"}, "import"},
             {{"help", "completion", "z"}, "zsh"},
             {{"-h", "co"}, "completion config"},  // flags do not count as command words
             {{"serve", "--h"}, "--help"},
             {{"serve", "-"}, "--help -h"},
             {{"completion", "zsh", "--n"}, "--no-descriptions"},
             {{"serve", ""}, ""},  // file names: left to readline's default
             {{"bogus", ""}, ""},
         }) {
        // The shell's printf ends the reply with a newline, so an empty reply is a single newline.
        EXPECT_EQ(complete(c.words), c.reply + "\n") << show(c.words);
    }
}

}  // namespace
}  // namespace wendal::cli
