#pragma once
// Shell completion scripts that carry the whole command tree in themselves, so that pressing
// TAB never runs the program (every run of it needs the database first).
#include <string>
#include <vector>

namespace wendal::cli {

struct CompletionChoice {
    std::string word;
    std::string description;
};

// A command as the shells see it: what may follow its name.
struct CompletionNode {
    std::string name;
    std::string description;
    std::vector<CompletionChoice> flags;   // offered when the word being typed starts with "-"
    bool takesFiles = false;               // further words are file names
    std::vector<CompletionNode> children;  // offered as the next word, in this order
};

enum class Shell { Bash, Zsh, Fish, PowerShell };

// The script for `program` (the tree's root). With descriptions off, the shells that can
// show a description next to each choice show the bare words.
std::string completionScript(Shell shell, const CompletionNode& program, bool descriptions);

}  // namespace wendal::cli
