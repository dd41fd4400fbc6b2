/*
 * Turns one tree of command nodes into a completion script for bash, zsh, fish or PowerShell.
 * completionScript flattens the tree into rows, each pairing the words that lead to a command with
 * what may follow them, and hands the rows to the writer for the chosen shell. The scripts share
 * one idea: join the command words before the cursor, leave out flags, and match the result
 * against the row paths to offer subcommands or flags. Command words and descriptions pass through
 * the quoting helper of the target shell.
 */
#include "cli/completion_scripts.hpp"

#include <cctype>

namespace wendal::cli {
namespace {

// Every command of the tree under the words that lead to it, e.g. "completion bash".
// The scripts match the words typed so far against these paths.
struct Row {
    // Empty for the root; the program's own name is never part of it.
    std::string path;
    // Points into the caller's tree, which must therefore outlive the rows.
    const CompletionNode* node;
    std::vector<CompletionChoice> commands;  // the node's children as choices
};

// Adds a node before its children, depth first: a root with `completion` and below it `bash` gives
// "", "completion" and "completion bash".
void flatten(const CompletionNode& node, const std::string& path, std::vector<Row>& rows) {
    std::vector<CompletionChoice> commands;
    for (const CompletionNode& child : node.children) commands.push_back({child.name, child.description});
    rows.push_back({path, &node, std::move(commands)});
    // Children of the root take their bare name; a leading blank would keep their paths from
    // matching the words typed.
    for (const CompletionNode& child : node.children)
        flatten(child, path.empty() ? child.name : path + " " + child.name, rows);
}

// Makes a name usable inside a shell function name: wendal-vpn-server becomes wendal_vpn_server.
// Different names can give the same result, as a-b and a_b do. Callers put "__" in front, so a
// leading digit does no harm.
std::string identifier(const std::string& name) {
    std::string id = name;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char& c : id)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return id;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again; doubling a backslash would otherwise never end. `from` must not be empty, since
// an empty string is found at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Single quotes for bash and zsh: nothing inside is special, a quote is closed, escaped, reopened.
std::string shQuote(const std::string& text) { return "'" + replaceAll(text, "'", "'\\''") + "'"; }

// Single quotes for fish, where backslash escapes only a backslash and a quote.
std::string fishQuote(const std::string& text) {
    // Backslashes must be doubled first. In the other order the backslash added before a quote
    // would be doubled as well, and the quote would end the string early.
    return "'" + replaceAll(replaceAll(text, "\\", "\\\\"), "'", "\\'") + "'";
}

// Single quotes for PowerShell, where a quote is doubled.
std::string psQuote(const std::string& text) { return "'" + replaceAll(text, "'", "''") + "'"; }

// The result is a word list for compgen -W, which splits it at blanks, so a single word must not
// contain one. Descriptions have no place in it.
std::string joinWords(const std::vector<CompletionChoice>& choices) {
    std::string words;
    for (const CompletionChoice& choice : choices) words += (words.empty() ? "" : " ") + choice.word;
    return words;
}

// Wraps a fixed function around a generated case table. The row for `completion` becomes an arm
// that starts with 'completion') and sets commands, flags and files.
std::string bashScript(const CompletionNode& program, const std::vector<Row>& rows) {
    const std::string function = "__" + identifier(program.name) + "_complete";
    std::string arms;
    // The pattern arrives already quoted, because one kind of arm ends in a * that must stay
    // outside the quotes.
    auto arm = [&](const std::string& pattern, const Row& row) {
        arms += "        " + pattern + ") commands=" + shQuote(joinWords(row.commands)) +
                "; flags=" + shQuote(joinWords(row.node->flags)) +
                "; files=" + (row.node->takesFiles ? "1" : "0") + " ;;\n";
    };
    // Exact paths go first, since case takes the first match and a wildcard arm could otherwise
    // hide a longer exact path.
    for (const Row& row : rows) arm(shQuote(row.path), row);
    // A command that takes files keeps its row after further words. The blank before the * makes
    // the path end at a word: 'import '* matches "import a b" but not "imports".
    for (const Row& row : rows)
        if (row.node->takesFiles) arm(shQuote(row.path + " ") + "*", row);

    // For `completion p` the loop sees only `completion`, and compgen then keeps powershell. An
    // unknown path matches no arm, which leaves both lists empty and files at 0. The registration
    // turns on the fallback to file names, so the function switches it off unless files is 1;
    // compopt fails outside a real completion, hence its silenced error.
    return "# bash completion for " + program.name +
           "\n#\n# To load completions in the current shell:  source <(" + program.name +
           " completion bash)\n\n" + function + R"(()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local cmdpath="" word i
    # The command words before the cursor decide what is offered; flags are skipped.
    for (( i = 1; i < COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        [[ $word == -* ]] && continue
        cmdpath="${cmdpath:+$cmdpath }$word"
    done

    local commands="" flags="" files=0
    case $cmdpath in
)" + arms + R"(    esac

    COMPREPLY=()
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
    elif [[ -n $commands ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    fi
    # Readline falls back to file names when nothing matches; only some commands take files.
    if (( ! files )); then
        compopt +o default 2>/dev/null
    fi
    return 0
}

complete -o default -F )" + function + " " + shQuote(program.name) + "\n";
}

// Builds entries such as 'serve:Start the server' for _describe, which splits at the first
// unescaped colon. Colons in the word are therefore escaped; without a description the entry is
// the word alone.
std::string zshItems(const std::vector<CompletionChoice>& choices, bool descriptions) {
    std::string items;
    for (const CompletionChoice& choice : choices) {
        std::string item = replaceAll(choice.word, ":", "\\:");
        if (descriptions && !choice.description.empty()) item += ":" + choice.description;
        items += (items.empty() ? "" : " ") + shQuote(item);
    }
    return items;
}

std::string zshScript(const CompletionNode& program, const std::vector<Row>& rows, bool descriptions) {
    // Named after the file compinit loads it from, so the script can tell both uses apart.
    const std::string function = "_" + program.name;
    std::string arms;
    auto arm = [&](const std::string& pattern, const Row& row) {
        arms += "        " + pattern + ") commands=(" + zshItems(row.commands, descriptions) +
                "); flags=(" + zshItems(row.node->flags, descriptions) +
                "); files=" + (row.node->takesFiles ? "1" : "0") + " ;;\n";
    };
    // The order matters as in the bash script: exact paths before wildcard arms.
    for (const Row& row : rows) arm(shQuote(row.path), row);
    for (const Row& row : rows)
        if (row.node->takesFiles) arm(shQuote(row.path + " ") + "*", row);

    // The #compdef line must stay first, because compinit reads it to learn which command the file
    // completes. Zsh arrays count from one, so words[1] is the program and the range from 2 to
    // CURRENT-1 holds the words before the cursor. _describe gets the arrays by name, not by
    // value.
    return "#compdef " + program.name + "\n# zsh completion for " + program.name +
           "\n#\n# To load completions in the current shell:  source <(" + program.name +
           " completion zsh)\n\n" + function + R"(()
{
    local cmdpath="" word
    local -i files=0
    local -a commands flags
    # The command words before the cursor decide what is offered; flags are skipped.
    for word in "${(@)words[2,CURRENT-1]}"; do
        [[ $word == -* ]] && continue
        cmdpath="${cmdpath:+$cmdpath }$word"
    done

    case $cmdpath in
)" + arms + R"(    esac

    if [[ ${words[CURRENT]} == -* ]]; then
        _describe -t flags 'flag' flags
    elif (( ${#commands} )); then
        _describe -t commands 'command' commands
    elif (( files )); then
        _files
    fi
}

# Autoloaded by compinit the file's text is the function body: complete right away.
# Sourced, it registers the function instead.
if [[ ${funcstack[1]} == )" + function + R"( ]]; then
    )" + function + R"( "$@"
else
    compdef )" + function + " " + program.name + R"(
fi
)";
}

// Fish gets no table: each choice becomes a `complete` line of its own, with a condition that
// holds only at its row's path.
std::string fishScript(const CompletionNode& program, const std::vector<Row>& rows, bool descriptions) {
    const std::string prefix = "__" + identifier(program.name);
    const std::string command = "complete -c " + fishQuote(program.name);
    // Each row that takes files adds two patterns, the bare path and the path with further words.
    // Quoting lets the * reach `switch` as a pattern instead of being expanded to file names.
    std::string fileCases;
    for (const Row& row : rows)
        if (row.node->takesFiles) fileCases += " " + fishQuote(row.path) + " " + fishQuote(row.path + " *");

    std::string script = "# fish completion for " + program.name +
                         "\n#\n# To load completions in the current shell:  " + program.name +
                         " completion fish | source\n\n";
    // The first token is the program and is erased. With no command words the joined text is
    // empty, and since `test` gets it in quotes it still equals the root's empty path.
    script += "# The command words before the cursor, flags left out, joined by blanks.\nfunction " + prefix +
              R"(_path
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l words
    for token in $tokens
        string match -q -- '-*' $token; or set -a words $token
    end
    string join ' ' -- $words
end

function )" + prefix + R"(_at --argument-names expected
    set -l current ()" + prefix + R"(_path)
    test "$current" = "$expected"
end

function )" + prefix + R"(_takes_files
    set -l current ()" + prefix + R"(_path)
)";
    // With no patterns the switch is left out and the function just returns 1: no path takes
    // files.
    if (!fileCases.empty()) {
        script += "    switch \"$current\"\n        case" + fileCases + "\n            return 0\n    end\n";
    }
    script += "    return 1\nend\n\n";
    // Turns file names off wherever the typed path does not take them.
    script += command + " -f -n " + fishQuote("not " + prefix + "_takes_files") + "\n";

    auto described = [&](const CompletionChoice& choice) {
        return descriptions && !choice.description.empty() ? " -d " + fishQuote(choice.description) : "";
    };
    for (const Row& row : rows) {
        // Quoted twice: the path is one argument of the _at function, and the whole call is one
        // argument of -n. Without the inner quotes, "completion bash" would arrive as two
        // arguments and only `completion` would be compared.
        const std::string condition = " -n " + fishQuote(prefix + "_at " + fishQuote(row.path));
        for (const CompletionChoice& child : row.commands)
            script += command + condition + " -a " + fishQuote(child.word) + described(child) + "\n";
        for (const CompletionChoice& flag : row.node->flags) {
            // Fish wants flag names without dashes, so --help becomes -l 'help' and -h becomes -s
            // 'h'.
            const bool isLong = flag.word.rfind("--", 0) == 0;
            script += command + condition + (isLong ? " -l " : " -s ") +
                      fishQuote(flag.word.substr(isLong ? 2 : 1)) + described(flag) + "\n";
        }
    }
    return script;
}

// Stores a choice as its word, a blank and its description. The script splits at the first blank
// into at most two parts, so the word must not contain one.
std::string psChoices(const std::vector<CompletionChoice>& choices, bool descriptions) {
    std::string items;
    for (const CompletionChoice& choice : choices) {
        std::string item = choice.word;
        if (descriptions && !choice.description.empty()) item += " " + choice.description;
        items += (items.empty() ? "" : ", ") + psQuote(item);
    }
    return "@(" + items + ")";
}

// The table is a hash literal keyed by path. PowerShell rejects duplicate keys there, so sibling
// commands need distinct names.
std::string powerShellScript(const CompletionNode& program, const std::vector<Row>& rows, bool descriptions) {
    std::string table;
    std::string filePaths;
    for (const Row& row : rows) {
        table += "        " + psQuote(row.path) + " = @{ Commands = " +
                 psChoices(row.commands, descriptions) +
                 "; Flags = " + psChoices(row.node->flags, descriptions) + " }\n";
        // Hash keys have no wildcards, so these paths are also listed apart for the prefix loop
        // that runs when the exact lookup finds nothing.
        if (row.node->takesFiles) filePaths += (filePaths.empty() ? "" : ", ") + psQuote(row.path);
    }
    // A word counts as typed only if it ends before the cursor. Right behind `serve` its end
    // equals the cursor position, so it is still being completed; after a blank it joins the path.
    // A choice without a description shows its word as the tooltip, since CompletionResult does
    // not accept an empty one.
    return "# powershell completion for " + program.name +
           "\n#\n# To load completions in the current shell:  " + program.name +
           " completion powershell | Out-String | Invoke-Expression\n\n"
           "Register-ArgumentCompleter -Native -CommandName " + psQuote(program.name) + R"( -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $current = [string]$WordToComplete

    # The command words before the cursor decide what is offered; flags are left out.
    $typed = @($CommandAst.CommandElements |
        Select-Object -Skip 1 |
        Where-Object { $_.Extent.EndOffset -lt $CursorPosition } |
        ForEach-Object { $_.ToString() } |
        Where-Object { -not $_.StartsWith('-') })
    $path = $typed -join ' '

    # Each choice is its word, then a blank and its description.
    $rows = @{
)" + table + R"(    }
    $row = $rows[$path]
    if ($null -eq $row) {
        # Commands that take file names accept any further words.
        foreach ($prefix in @()" + filePaths + R"()) {
            if ($path.StartsWith("$prefix ", [System.StringComparison]::Ordinal)) { $row = $rows[$prefix] }
        }
    }
    if ($null -eq $row) { return }

    $choices = if ($current.StartsWith('-')) { $row.Flags } else { $row.Commands }
    foreach ($choice in $choices) {
        $word, $description = $choice -split ' ', 2
        if ($word.StartsWith($current, [System.StringComparison]::Ordinal)) {
            if (-not $description) { $description = $word }
            [System.Management.Automation.CompletionResult]::new($word, $word, 'ParameterValue', $description)
        }
    }
}
)";
}

}  // namespace

// The rows point into `program`, which lives until the call returns. Bash is not given
// `descriptions` because its word lists cannot carry them.
std::string completionScript(Shell shell, const CompletionNode& program, bool descriptions) {
    std::vector<Row> rows;
    flatten(program, "", rows);
    switch (shell) {
        case Shell::Bash: return bashScript(program, rows);
        case Shell::Zsh: return zshScript(program, rows, descriptions);
        case Shell::Fish: return fishScript(program, rows, descriptions);
        case Shell::PowerShell: return powerShellScript(program, rows, descriptions);
    }
    // Reached only for a value outside the four cases, which gives an empty script.
    return {};
}

}  // namespace wendal::cli
