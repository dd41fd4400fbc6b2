#pragma once
// Double-quoted text with backslash escapes, as operators know it from Go tools' "%q":
// used in command-line messages and in errors that show a value exactly.
#include <string>
#include <string_view>

namespace wendal {

std::string goQuote(std::string_view text);

}  // namespace wendal
