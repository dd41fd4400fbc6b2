/*
 * Turns command-line words into on/off values by flag name plus leftover arguments, and renders
 * the help lines for the same flags. parseFlags walks the words once from left to right and hands
 * dashed words to parseLong or parseShort, which look the flag up and end in setFlag, where the
 * values are written. The first bad word ends the walk with its error, so a caller gets a complete
 * result or a message. Unknown flags and bad values are worded after Go, with goQuoteChar
 * supplying the quoted letter for short ones.
 */
#include "cli/flag_set.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/quote.hpp"

namespace wendal::cli {
namespace {

// Go's strconv.ParseBool spellings.
std::optional<bool> parseBool(std::string_view text) {
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == yes) return true;
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == no) return false;
    // Spellings match exactly: "tRUE" and "yes" end up here, and setFlag makes an error of the
    // empty result.
    return std::nullopt;
}

Status setFlag(ParsedFlags& parsed, const BoolFlag& flag, const std::string& value) {
    std::optional<bool> on = parseBool(value);
    if (!on) {
        std::string shown = flag.shorthand ? std::string("-") + flag.shorthand + ", --" + flag.name
                                           : "--" + flag.name;
        return Error("invalid argument " + goQuote(value) + " for " + goQuote(shown) +
                     " flag: strconv.ParseBool: parsing " + goQuote(value) + ": invalid syntax");
    }
    // A repeated flag overwrites its earlier value, so the last one wins: "--help --help=false"
    // leaves help present but false.
    parsed.values[flag.name] = *on;
    return {};
}

Status parseLong(const std::vector<BoolFlag>& flags, const std::string& word, ParsedFlags& parsed) {
    std::string name = word.substr(2);
    // Must come before the lookup, or "--=x" would be reported as an unknown flag with an empty
    // name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + word);
    std::string value = "true";
    if (size_t eq = name.find('='); eq != std::string::npos) {
        // The first "=" splits the word, so "--help=a=b" has the value "a=b". The value is copied
        // out before resize cuts it off the name.
        value = name.substr(eq + 1);
        name.resize(eq);
    }
    auto flag = std::find_if(flags.begin(), flags.end(), [&](const BoolFlag& f) { return f.name == name; });
    if (flag == flags.end()) return Error("unknown flag: --" + name);
    return setFlag(parsed, *flag, value);
}

// "-abc" is a group of one-letter flags; "-a=false" gives the letter a value and ends the group.
Status parseShort(const std::vector<BoolFlag>& flags, std::string_view word, ParsedFlags& parsed) {
    std::string_view rest = word.substr(1);
    while (!rest.empty()) {
        char letter = rest[0];
        // Flags without a one-letter form hold 0, so a zero byte in the word must not match them.
        auto flag = std::find_if(flags.begin(), flags.end(),
                                 [&](const BoolFlag& f) { return f.shorthand != 0 && f.shorthand == letter; });
        if (flag == flags.end()) {
            // The letter is still at the front of rest here, so the message shows the unread part
            // of the group, not the whole word.
            return Error("unknown shorthand flag: " + goQuoteChar(static_cast<unsigned char>(letter)) +
                         " in -" + std::string(rest));
        }
        std::string value = "true";
        // Needs at least one character after "=": "-h=F" passes "F" on, while in "-h=" the h is
        // set to true and "=" is looked up as the next letter.
        if (rest.size() > 2 && rest[1] == '=') {
            value = std::string(rest.substr(2));
            rest = {};
        } else {
            rest.remove_prefix(1);
        }
        if (Status set = setFlag(parsed, *flag, value); !set) return set;
    }
    return {};
}

}  // namespace

// False both for a flag that was not given and for one given as false; look in values to tell them
// apart.
bool ParsedFlags::isSet(const std::string& name) const {
    auto it = values.find(name);
    return it != values.end() && it->second;
}

Result<ParsedFlags> parseFlags(const std::vector<BoolFlag>& flags, const std::vector<std::string>& words) {
    ParsedFlags parsed;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" and an empty word count as arguments. The size check also makes word[1] valid
        // further down.
        if (word.size() < 2 || word[0] != '-') {
            parsed.args.push_back(word);
            continue;
        }
        if (word == "--") {
            parsed.args.insert(parsed.args.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        Status status = word[1] == '-' ? parseLong(flags, word, parsed) : parseShort(flags, word, parsed);
        if (!status) return status.error();
    }
    return parsed;
}

std::string flagUsages(std::vector<BoolFlag> flags) {
    // Sorts the by-value copy, so the caller's order stays as it was.
    std::sort(flags.begin(), flags.end(), [](const BoolFlag& a, const BoolFlag& b) { return a.name < b.name; });
    std::vector<std::string> names;
    size_t width = 0;
    for (const BoolFlag& flag : flags) {
        // Six blanks stand in for "  -h, ", so the long names start in the same column with or
        // without a letter.
        names.push_back(flag.shorthand ? std::string("  -") + flag.shorthand + ", --" + flag.name
                                       : "      --" + flag.name);
        width = std::max(width, names.back().size());
    }
    // pflag separates the widest name from its description by three blanks.
    std::string text;
    // With "  -h, --help" (12 wide) and "      --no-descriptions" (23 wide), help is padded by 23
    // - 12 + 3 = 14 blanks and the other by 3.
    for (size_t i = 0; i < flags.size(); ++i)
        text += names[i] + std::string(width - names[i].size() + 3, ' ') + flags[i].usage + "\n";
    return text;
}

std::string goQuoteChar(unsigned char c) {
    switch (c) {
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        case '\a': return "'\\a'";
        case '\b': return "'\\b'";
        case '\f': return "'\\f'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\v': return "'\\v'";
        default: break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    } else if (c < 0x7F) {
        std::snprintf(buf, sizeof buf, "'%c'", c);
    } else if (c <= 0xA0 || c == 0xAD) {
        // C1 controls, the no-break space and the soft hyphen are not printable in Go's sense.
        std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    } else {
        // Latin-1 letters and signs: the character itself, encoded as UTF-8.
        std::snprintf(buf, sizeof buf, "'%c%c'", 0xC0 | (c >> 6), 0x80 | (c & 0x3F));
    }
    return buf;
}

}  // namespace wendal::cli
