#pragma once
// The program's command vocabulary and its dispatcher. It behaves as users of cobra-based Go
// tools know it: the same help layout, "Did you mean this?" suggestions, flag errors, a `help`
// command, -h/--help on every command and a `completion` command for bash, zsh, fish and
// PowerShell.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/flag_set.hpp"

namespace wendal::cli {

// A subcommand. Its action gets its flags and the words after the command name that are
// not flags; an action that needs no words ignores them.
struct Command {
    std::string name;
    std::string shortText;  // the one line shown in help
    std::function<void(const ParsedFlags& arguments)> action;
};

class CommandLine {
public:
    // The root command only shows help; `rootName` is the program's name as shown in help.
    CommandLine(std::string rootName, std::string rootShort);

    // Help lists commands sorted by name; "Did you mean this?" lists them in the order added.
    void add(Command command);

    // Runs the command that `args` (the process arguments after the program name) name, or
    // prints the help they ask for. Help and completion scripts go to `out`; "Error: ..."
    // lines, usage after an error and unknown help topics go to `err`.
    // An error means the command line could not be dispatched: its message is the bare
    // reason, e.g. `unknown command "bogus" for "wendal-vpn-server"` or `unknown flag: --x`.
    [[nodiscard]] Status dispatch(const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err) const;

private:
    std::string rootName_;
    std::string rootShort_;
    std::vector<Command> commands_;
};

}  // namespace wendal::cli
