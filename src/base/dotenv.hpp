#pragma once
// The optional ".env" file: variables for the process environment, filled in at start-up
// where the environment does not already hold them.
//
// Format, statement by statement:
// - CR LF counts as LF; blank lines and leading whitespace are skipped; a line whose first
//   non-blank character is "#" is a comment.
// - A statement is an optional "export" and whitespace, a key of letters, digits, "_" and
//   ".", optional blanks, "=" or ":", optional blanks, and a value.
// - 'single-quoted' values are literal. "Double-quoted" values turn \n and \r into LF and
//   CR and any other backslash pair into its second character, except that \$ stays for
//   the expansion below; then references are expanded. A quoted value may span lines and
//   ends at the first matching quote not preceded by a backslash.
// - An unquoted value runs to the end of the line; the last "#" preceded by whitespace
//   starts a comment; the rest is trimmed and references are expanded.
// - A reference is $NAME or ${NAME}, NAME of A-Z, 0-9 and "_"; it becomes the value an
//   earlier statement of the same file gave NAME, or "". A backslash before "$" keeps the
//   dollar sign and name literally (the backslash goes).
// A file that breaks these rules is malformed as a whole and applies nothing.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendal {

// The file's variables in order of first appearance (a repeated key takes its last
// value), or nullopt when the text is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> parseDotenv(std::string_view text);

// Sets every variable of the file that the environment lacks (a variable that is set,
// even to "", keeps its value). A missing, unreadable or malformed file changes nothing
// and is not reported.
void loadDotenv(const std::string& path = ".env");

}  // namespace wendal
