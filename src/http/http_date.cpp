/*
 * Converts between time_t and HTTP dates, always in GMT; parsing tries three formats in turn.
 */
#include "http/http_date.hpp"

#include <cstring>

namespace wendal::http {

std::string formatHttpDate(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    // strptime wants a terminated string; anything this long is no date.
    if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string value(text);
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm parsed{};
        const char* end = strptime(value.c_str(), format, &parsed);
        // The format must use up the whole text: anything left after "GMT" rejects it.
        if (end == nullptr || *end != '\0') continue;
        // timegm() takes the fields as UTC, where mktime() would apply the local time zone.
        return timegm(&parsed);
    }
    return std::nullopt;
}

}  // namespace wendal::http
