#pragma once
// Boolean command-line flags, parsed the way Go's pflag package parses them, so that flag
// errors and the "Flags:" section of help read exactly as users of cobra-based tools know them.
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace wendal::cli {

struct BoolFlag {
    std::string name;    // long form, without the leading "--"
    char shorthand = 0;  // 0 when the flag has no one-letter form
    std::string usage;
};

struct ParsedFlags {
    std::vector<std::string> args;       // the words that are not flags, in order
    std::map<std::string, bool> values;  // by flag name; only flags that were given

    bool isSet(const std::string& name) const;
};

// Flags may stand anywhere among the words; "--" ends them. "-abc" groups one-letter flags,
// and "--name=false" / "-n=false" give a flag an explicit value.
[[nodiscard]] Result<ParsedFlags> parseFlags(const std::vector<BoolFlag>& flags,
                                             const std::vector<std::string>& words);

// One line per flag, sorted by name, descriptions aligned in one column.
std::string flagUsages(std::vector<BoolFlag> flags);

// Go's "%q" of a single byte taken as a character: 'x', '\'', '\x00', '\u00a0'.
std::string goQuoteChar(unsigned char c);

}  // namespace wendal::cli
