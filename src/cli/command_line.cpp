/*
 * Turns command-line words into a run of one command, with help, typo suggestions and shell
 * completion in Cobra's manner. Each dispatch builds a fresh tree of nodes from the registered
 * commands and adds help and completion if there are any. The lookup walks that tree by name and
 * returns a node with the words left over; execution parses those as flags, then shows help,
 * reports a usage error or calls the node's action. The tree must outlive both steps, because
 * their results and arguments point into it.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "cli/completion_scripts.hpp"
#include "cli/flag_set.hpp"

namespace wendal::cli {
namespace {

// Declared ahead because Invocation refers to a Node while Node's run takes an Invocation.
struct Node;

// What a command's action gets to see.
struct Invocation {
    // These are references, good only while run executes; the tree and the parsed flags belong to
    // functions further up the stack.
    const Node& command;
    const ParsedFlags& flags;
    std::ostream& out;
    std::ostream& err;
};

// One command of the tree. Children are held through unique_ptr, so their addresses stay put when
// the vector grows or a subtree is handed to its parent; the raw parent pointers and the results
// of child() and find() depend on that.
struct Node {
    std::string use;             // the name, then what help shows after it: "help [command]"
    std::string shortText;
    std::string longText;        // replaces shortText in the command's own help
    bool isHelpCommand = false;  // listed in help but never suggested for a typo
    bool rejectsArgs = false;    // extra words are an "unknown command" error
    bool flagsInUseLine = true;
    bool takesFiles = false;     // shell completion offers file names for its arguments
    std::vector<BoolFlag> flags;                  // besides -h/--help
    std::function<void(const Invocation&)> run;  // empty: the command only shows its help
    std::vector<std::unique_ptr<Node>> children;  // in the order added
    // Null marks the root; add() sets it for other nodes.
    Node* parent = nullptr;

    // Without a blank, find gives npos and substr keeps the whole text.
    std::string name() const { return use.substr(0, use.find(' ')); }
    std::string path() const { return parent ? parent->path() + " " + name() : name(); }
    const Node& root() const { return parent ? parent->root() : *this; }
    bool runnable() const { return static_cast<bool>(run); }

    // A node with neither an action nor an available child is left out of listings, suggestions
    // and completion, though child() still finds it by name. The check recurses, so "completion"
    // is available because its shells are.
    bool available() const { return !isHelpCommand && (runnable() || hasAvailableChildren()); }
    bool hasAvailableChildren() const {
        return std::any_of(children.begin(), children.end(), [](const auto& c) { return c->available(); });
    }

    std::vector<BoolFlag> allFlags() const {
        std::vector<BoolFlag> all = flags;
        // Appended here rather than stored in each node, so parsing, usage text and completion
        // work from the same list.
        all.push_back({"help", 'h', "help for " + name()});
        return all;
    }

    const Node* child(const std::string& childName) const {
        // Names match exactly, case included, and the first of two equal names wins.
        for (const auto& c : children)
            if (c->name() == childName) return c.get();
        return nullptr;
    }

    std::vector<const Node*> sortedChildren() const {
        std::vector<const Node*> sorted;
        for (const auto& c : children) sorted.push_back(c.get());
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Node* a, const Node* b) { return a->name() < b->name(); });
        return sorted;
    }

    Node& add(std::unique_ptr<Node> c) {
        c->parent = this;
        children.push_back(std::move(c));
        return *children.back();
    }
};

// ---- Help and usage text ------------------------------------------------------------------

std::string useLine(const Node& command) {
    // Gives, for example, "prog help [command] [flags]"; the search avoids a second "[flags]" when
    // use already has one.
    std::string line = command.parent ? command.parent->path() + " " + command.use : command.use;
    if (command.flagsInUseLine && line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

// `withFlags` is false only for the root's usage after an unknown help topic: cobra registers
// a command's help flag when that command runs, and there the root never has.
std::string usage(const Node& command, bool withFlags) {
    std::string text = "Usage:";
    if (command.runnable()) text += "\n  " + useLine(command);
    const bool listsCommands = command.hasAvailableChildren();
    if (listsCommands) {
        text += "\n  " + command.path() + " [command]";
        text += "\n\nAvailable Commands:";
        size_t width = 11;  // cobra's narrowest name column
        // A name longer than 11 widens the column for the whole list. At width 11, "serve" is
        // followed by 6 blanks of padding and the separating one.
        for (const auto& child : command.children) width = std::max(width, child->name().size());
        for (const Node* child : command.sortedChildren()) {
            // available() is false for the help command, so it needs its own way into the list.
            if (!child->available() && !child->isHelpCommand) continue;
            text += "\n  " + child->name() + std::string(width - child->name().size(), ' ') + " " +
                    child->shortText;
        }
    }
    // Trailing white space is cut so that the spacing after the flags does not depend on how
    // flagUsages ends.
    if (withFlags) text += "\n\nFlags:\n" + std::string(trimEnd(flagUsages(command.allFlags()), kAsciiSpace));
    if (listsCommands)
        text += "\n\nUse \"" + command.path() + " [command] --help\" for more information about a command.";
    return text + "\n";
}

std::string helpText(const Node& command) {
    std::string text;
    const std::string& about = command.longText.empty() ? command.shortText : command.longText;
    if (!about.empty()) text += std::string(trimEnd(about, kAsciiSpace)) + "\n\n";
    // A node with neither an action nor children prints its description alone.
    if (command.runnable() || !command.children.empty()) text += usage(command, true);
    return text;
}

// ---- Finding the command ------------------------------------------------------------------
//
// Cobra looks the command up before any flag is registered, so while looking up it takes a
// "-x" or "--name" without "=" to carry a value in the next word ("--bogus serve" names no
// command). A flag followed by just one more word ends the lookup ("-h serve" is the root's -h).

bool takesValueWhileLookingUp(const std::string& arg) {
    if (arg.find('=') != std::string::npos) return false;
    // A cluster such as "-xy" takes no value here and is dropped by itself.
    return arg.starts_with("--") || (arg.size() == 2 && arg[0] == '-');
}

std::vector<std::string> commandWords(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        if (takesValueWhileLookingUp(arg)) {
            // With at most one word left the scan stops: ["-x", "serve"] yields nothing, while
            // ["-x", "a", "serve"] skips "a" as a value and yields "serve".
            if (args.size() - i - 1 <= 1) break;
            ++i;
            continue;
        }
        if (!arg.empty() && arg[0] != '-') words.push_back(arg);
    }
    return words;
}

std::vector<std::string> withoutCommandName(std::vector<std::string> args, const std::string& name) {
    // Skips values by the same rule as commandWords, so the word removed is the one the lookup
    // matched and not an equal flag value before it: ["--name", "serve", "serve"] loses its last
    // word.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (takesValueWhileLookingUp(args[i])) {
            ++i;
            continue;
        }
        if (args[i] == name) {
            args.erase(args.begin() + static_cast<long>(i));
            break;
        }
    }
    return args;
}

std::string lowerAscii(std::string text) {
    // The cast keeps bytes from 0x80 up from reaching tolower as negative numbers, for which it is
    // undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Levenshtein distance in bytes, kept in one row instead of a table. When round i starts, row[j]
// is the cost of turning the first i-1 characters of a into the first j of b; diagonal saves the
// old row[j - 1] that the loop has overwritten. Swapped neighbours cost two, so "sevre" is 2 away
// from "serve".
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Commands within two edits of the typed word, or starting with it, ignoring case.
std::string suggestionsFor(const Node& command, const std::string& typed) {
    const std::string wanted = lowerAscii(typed);
    std::string text;
    for (const auto& child : command.children) {
        if (!child->available()) continue;
        const std::string name = lowerAscii(child->name());
        // The prefix test admits beginnings that are too many edits away: "comp" is 6 from
        // "completion" and still suggests it.
        if (editDistance(wanted, name) <= 2 || name.starts_with(wanted)) text += "\t" + child->name() + "\n";
    }
    // Empty without a match, so the caller can append the result unconditionally.
    return text.empty() ? "" : "\n\nDid you mean this?\n" + text;
}

std::string unknownCommand(const std::string& word, const Node& command) {
    return "unknown command " + goQuote(word) + " for " + goQuote(command.path());
}

// Where the lookup ended. command points into the tree given to find() and is not null, even when
// error is set.
struct Found {
    const Node* command;
    std::vector<std::string> args;  // what is left for the command's flags and arguments
    std::optional<std::string> error;
};

Found find(const Node& root, std::vector<std::string> args) {
    const Node* command = &root;
    // Goes down one level per round, taking the matched name out of args and scanning the rest
    // again: ["completion", "bash", "--no-descriptions"] ends at bash with only the flag left.
    for (auto words = commandWords(args); !words.empty(); words = commandWords(args)) {
        const Node* next = command->child(words.front());
        if (!next) break;
        args = withoutCommandName(std::move(args), words.front());
        command = next;
    }
    Found found{command, std::move(args), std::nullopt};
    // Only the root rejects a word it does not know; other commands take it as an argument.
    if (!command->parent && !command->children.empty()) {
        auto words = commandWords(found.args);
        if (!words.empty()) found.error = unknownCommand(words.front(), *command) + suggestionsFor(*command, words.front());
    }
    return found;
}

// ---- Running it ---------------------------------------------------------------------------

Status usageError(const Node& command, Error error, std::ostream& err) {
    // The error is both printed and returned, so a caller that prints it again shows it twice.
    err << "Error: " << error.message << "\n" << usage(command, true) << "\n";
    return error;
}

Status execute(const Node& command, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Result<ParsedFlags> parsed = parseFlags(command.allFlags(), args);
    if (!parsed) return usageError(command, parsed.error(), err);
    // Help is settled before the argument check, so "completion bash --help extra" shows help and
    // not an error. A command without an action, such as the root, takes the same path and counts
    // as success.
    if (parsed->isSet("help") || !command.runnable()) {
        out << helpText(command);
        return {};
    }
    if (command.rejectsArgs && !parsed->args.empty())
        return usageError(command, Error(unknownCommand(parsed->args.front(), command)), err);
    // run returns nothing, so success here says that the command line was accepted, not how the
    // action went.
    command.run(Invocation{command, *parsed, out, err});
    return {};
}

// ---- The built-in commands ----------------------------------------------------------------

bool validUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 110xxxxx means two bytes, 1110xxxx three, 11110xxx four.
        // A stray continuation byte gives 0.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        uint32_t rune = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            rune = (rune << 6) | (b & 0x3F);
        }
        // The smallest code point for each length, indexed by length. C0 80 decodes to 0, which is
        // below 0x80, and is refused as overlong.
        static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (rune < kShortest[n] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// Go's "%#q": back quotes when the text can stand inside them, else "%q".
std::string goBackquote(const std::string& text) {
    // Back quotes allow no escapes, so a control character other than tab, a back quote, a byte
    // order mark or broken UTF-8 forces the quoted form.
    const bool plain = validUtf8(text) && text.find("\xEF\xBB\xBF") == std::string::npos &&
                       std::none_of(text.begin(), text.end(), [](char ch) {
                           const auto c = static_cast<unsigned char>(ch);
                           return (c < 0x20 && c != '\t') || c == 0x7F || c == '`';
                       });
    return plain ? "`" + text + "`" : goQuote(text);
}

// Builds the help command, which looks its words up from the root with find(), as dispatch does,
// so "help completion bash" reaches the nested command. Words after a registered command do not
// matter; an unknown first word goes to err with the root's usage, yet dispatch still returns
// success.
std::unique_ptr<Node> helpCommand(const std::string& program) {
    auto help = std::make_unique<Node>();
    help->use = "help [command]";
    help->shortText = "Help about any command";
    help->longText = "Help provides help for any command in the application.\nSimply type " + program +
                     " help [path to command] for full details.";
    help->isHelpCommand = true;
    help->run = [](const Invocation& call) {
        const Node& root = call.command.root();
        Found topic = find(root, call.flags.args);
        if (!topic.error) {
            call.out << helpText(*topic.command);
            return;
        }
        std::string topics;
        for (const std::string& word : call.flags.args) topics += (topics.empty() ? "" : " ") + goBackquote(word);
        call.err << "Unknown help topic [" << topics << "]\n" << usage(root, false);
    };
    return help;
}

std::vector<CompletionChoice> flagChoices(const Node& command) {
    std::vector<BoolFlag> flags = command.allFlags();
    // Sorted by full name, since allFlags puts help last.
    std::sort(flags.begin(), flags.end(), [](const BoolFlag& a, const BoolFlag& b) { return a.name < b.name; });
    std::vector<CompletionChoice> choices;
    for (const BoolFlag& flag : flags) {
        choices.push_back({"--" + flag.name, flag.usage});
        // A shorthand of 0 means the flag has none.
        if (flag.shorthand) choices.push_back({std::string("-") + flag.shorthand, flag.usage});
    }
    return choices;
}

// Copies the visible part of the tree into plain completion nodes, depth first, by the same
// visibility rule as usage().
CompletionNode completionTree(const Node& command) {
    CompletionNode node{command.name(), command.shortText, flagChoices(command), command.takesFiles, {}};
    for (const Node* child : command.sortedChildren())
        if (child->available() || child->isHelpCommand) node.children.push_back(completionTree(*child));
    return node;
}

// After `help` come the names of commands, down to any depth, and never file names.
std::vector<CompletionNode> asHelpTopics(const std::vector<CompletionNode>& commands,
                                         const std::vector<CompletionChoice>& helpFlags) {
    std::vector<CompletionNode> topics;
    // Topics carry help's own flags rather than those of the command named, because the line being
    // completed still runs help.
    for (const CompletionNode& command : commands)
        topics.push_back({command.name, command.description, helpFlags, false,
                          asHelpTopics(command.children, helpFlags)});
    return topics;
}

CompletionNode programCompletionTree(const Node& root) {
    CompletionNode tree = completionTree(root);
    // Copied before the loop, because asHelpTopics reads this list while the loop replaces the
    // children of an entry. In the copy the help entry has no children yet, so help does not nest
    // within itself.
    const std::vector<CompletionNode> commands = tree.children;
    for (CompletionNode& command : tree.children)
        if (command.name == "help") command.children = asHelpTopics(commands, command.flags);
    return tree;
}

// Builds the completion command with a subcommand for each shell in the table. It has no action
// itself, so calling it alone prints its help.
std::unique_ptr<Node> completionCommand(const std::string& program) {
    auto completion = std::make_unique<Node>();
    completion->use = "completion";
    completion->shortText = "Generate the autocompletion script for the specified shell";
    completion->longText = "Generate the autocompletion script for " + program +
                           " for the specified shell.\n"
                           "See each sub-command's help for details on how to use the generated script.\n";
    completion->rejectsArgs = true;

    struct ShellCommand {
        Shell shell;
        std::string name;
        std::string longText;
    };
    const std::string& p = program;
    const ShellCommand shells[] = {
        {Shell::Bash, "bash",
         "Generate the autocompletion script for the bash shell.\n\n"
         "To load completions in your current shell session:\n\n"
         "\tsource <(" + p + " completion bash)\n\n"
         "To load completions for every new session, execute once:\n\n"
         "#### Linux:\n\n"
         "\t" + p + " completion bash > /etc/bash_completion.d/" + p + "\n\n"
         "#### macOS:\n\n"
         "\t" + p + " completion bash > $(brew --prefix)/etc/bash_completion.d/" + p + "\n\n"
         "You will need to start a new shell for this setup to take effect.\n"},
        {Shell::Zsh, "zsh",
         "Generate the autocompletion script for the zsh shell.\n\n"
         "If shell completion is not already enabled in your environment you will need\n"
         "to enable it.  You can execute the following once:\n\n"
         "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
         "To load completions in your current shell session:\n\n"
         "\tsource <(" + p + " completion zsh)\n\n"
         "To load completions for every new session, execute once:\n\n"
         "#### Linux:\n\n"
         "\t" + p + " completion zsh > \"${fpath[1]}/_" + p + "\"\n\n"
         "#### macOS:\n\n"
         "\t" + p + " completion zsh > $(brew --prefix)/share/zsh/site-functions/_" + p + "\n\n"
         "You will need to start a new shell for this setup to take effect.\n"},
        {Shell::Fish, "fish",
         "Generate the autocompletion script for the fish shell.\n\n"
         "To load completions in your current shell session:\n\n"
         "\t" + p + " completion fish | source\n\n"
         "To load completions for every new session, execute once:\n\n"
         "\t" + p + " completion fish > ~/.config/fish/completions/" + p + ".fish\n\n"
         "You will need to start a new shell for this setup to take effect.\n"},
        {Shell::PowerShell, "powershell",
         "Generate the autocompletion script for powershell.\n\n"
         "To load completions in your current shell session:\n\n"
         "\t" + p + " completion powershell | Out-String | Invoke-Expression\n\n"
         "To load completions for every new session, add the output of the above command\n"
         "to your powershell profile.\n"},
    };
    for (const ShellCommand& shell : shells) {
        auto node = std::make_unique<Node>();
        node->use = shell.name;
        node->shortText = "Generate the autocompletion script for " + shell.name;
        node->longText = shell.longText;
        node->rejectsArgs = true;
        // Only bash's usage line goes without "[flags]", though it accepts the same flag.
        node->flagsInUseLine = shell.shell != Shell::Bash;
        node->flags = {{"no-descriptions", 0, "disable completion descriptions"}};
        // The kind is captured by value because the table is gone when run is called. The
        // completion tree is also built only then: at this point the node has no parent, so root()
        // could not reach the other commands.
        node->run = [kind = shell.shell](const Invocation& call) {
            const bool descriptions = !call.flags.isSet("no-descriptions");
            call.out << completionScript(kind, programCompletionTree(call.command.root()), descriptions);
        };
        completion->add(std::move(node));
    }
    return completion;
}

// Assembles the tree for one dispatch. The root gets no action, so a command line that names no
// command ends in help.
std::unique_ptr<Node> commandTree(const std::string& rootName, const std::string& rootShort,
                                  const std::vector<Command>& commands) {
    auto root = std::make_unique<Node>();
    root->use = rootName;
    root->shortText = rootShort;
    for (const Command& command : commands) {
        auto node = std::make_unique<Node>();
        node->use = command.name;
        node->shortText = command.shortText;
        node->takesFiles = true;
        // An empty action leaves run empty, which hides the command from listings and makes a call
        // show its help. Wrapping it unchecked would make the node count as runnable.
        if (command.action) node->run = [action = command.action](const Invocation& call) { action(call.flags); };
        root->add(std::move(node));
    }
    // A program without subcommands has nothing to get help on or to complete.
    if (commands.empty()) return root;
    root->add(helpCommand(rootName));
    root->add(completionCommand(rootName));
    return root;
}

}  // namespace

CommandLine::CommandLine(std::string rootName, std::string rootShort)
    : rootName_(std::move(rootName)), rootShort_(std::move(rootShort)) {}

// Suggestions follow the order of these calls, while listings are sorted. Of two commands with the
// same name, only the first can be reached.
void CommandLine::add(Command command) { commands_.push_back(std::move(command)); }

// Builds the tree anew on each call, so commands added since the last one take part. The local
// root keeps the nodes alive until execute returns. Whenever an error is returned, its text has
// already gone to err.
Status CommandLine::dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const {
    const std::unique_ptr<Node> root = commandTree(rootName_, rootShort_, commands_);
    Found found = find(*root, args);
    if (found.error) {
        err << "Error: " << *found.error << "\n"
            << "Run '" << found.command->path() << " --help' for usage.\n";
        return Error(*found.error);
    }
    return execute(*found.command, found.args, out, err);
}

}  // namespace wendal::cli
