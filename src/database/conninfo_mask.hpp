#pragma once
// Connection errors are shown to operators (standard error, the API's innerError), and
// libpq's messages quote what it could not read: the whole URL, or the token that failed,
// which may be the password. These are masked before such a message leaves the pool.
#include <string>
#include <string_view>

namespace wendal {

// The text with every password taken out: the password of any postgres URL in it, the
// value of any password keyword, and, inside the double-quoted values libpq reports, any
// text that is or may be the password of conninfo (as written or percent-decoded, and a
// malformed URL's "port" that is no number). Each becomes "xxxxx".
std::string maskPassword(std::string_view text, std::string_view conninfo);

}  // namespace wendal
