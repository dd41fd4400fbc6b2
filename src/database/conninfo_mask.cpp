#include "database/conninfo_mask.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace wendal {
namespace {

constexpr std::string_view kMask = "xxxxx";
constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Escapes that do not decode are kept as written.
std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool isBlank(char c) { return kAsciiSpace.find(c) != std::string_view::npos; }

class Secrets {
public:
    void add(std::string_view s) {
        if (s.empty()) return;
        list_.emplace_back(s);
        std::string decoded = percentDecoded(s);
        if (decoded != s) list_.push_back(std::move(decoded));
    }
    // Longest first, so that a secret containing another is masked whole.
    std::vector<std::string> sorted() && {
        std::sort(list_.begin(), list_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        return std::move(list_);
    }

private:
    std::vector<std::string> list_;
};

// The part of a URL after the scheme: user:password@hosts/dbname?key=value&...
void urlSecrets(std::string_view rest, Secrets& secrets) {
    std::string_view beforeQuery = rest.substr(0, rest.find('?'));
    if (size_t at = beforeQuery.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = beforeQuery.substr(0, at);
        if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
            std::string_view password = userinfo.substr(colon + 1);
            secrets.add(password);
            // An unencoded "@" or "/" in the password makes libpq split it elsewhere and
            // report a piece of it as host, port or database.
            for (size_t start = 0; start <= password.size();) {
                size_t end = password.find_first_of("@/", start);
                if (end == std::string_view::npos) end = password.size();
                if (end - start < password.size()) secrets.add(password.substr(start, end - start));
                start = end + 1;
            }
        }
    } else {
        // Without "@", libpq reads "user:password" as host and port.
        std::string_view authority = beforeQuery.substr(0, beforeQuery.find('/'));
        if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
            std::string_view port = authority.substr(colon + 1);
            if (port.find_first_not_of("0123456789,") != std::string_view::npos) secrets.add(port);
        }
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        for (size_t start = 0; start <= query.size();) {
            size_t end = query.find('&', start);
            if (end == std::string_view::npos) end = query.size();
            std::string_view pair = query.substr(start, end - start);
            if (pair.starts_with("password=")) secrets.add(pair.substr(9));
            start = end + 1;
        }
    }
}

// One value of the keyword/value form starting at i: quoted with backslash escapes, or
// up to the next blank. Gives the value as written and as libpq reads it.
std::pair<std::string_view, std::string> keywordValue(std::string_view s, size_t& i) {
    bool quoted = i < s.size() && s[i] == '\'';
    if (quoted) ++i;
    size_t start = i;
    std::string value;
    for (; i < s.size(); ++i) {
        if (quoted ? s[i] == '\'' : isBlank(s[i])) break;
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
    }
    std::string_view raw = s.substr(start, i - start);
    if (quoted && i < s.size()) ++i;
    return {raw, std::move(value)};
}

void keywordSecrets(std::string_view s, Secrets& secrets) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isBlank(s[i])) ++i;
        size_t keyStart = i;
        while (i < s.size() && s[i] != '=' && !isBlank(s[i])) ++i;
        std::string_view key = s.substr(keyStart, i - keyStart);
        while (i < s.size() && isBlank(s[i])) ++i;
        if (i >= s.size() || s[i] != '=') continue;
        ++i;
        while (i < s.size() && isBlank(s[i])) ++i;
        auto [raw, value] = keywordValue(s, i);
        if (key == "password") {
            secrets.add(raw);
            secrets.add(value);
        }
    }
}

std::string replaceAll(std::string text, std::string_view what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kMask.size()))
        text.replace(at, what.size(), kMask);
    return text;
}

// Any URL in the text: its password and its password parameter.
void maskUrls(std::string& text) {
    for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        size_t start = scheme + 3;
        size_t end = text.find_first_of("\" \t\n", start);
        if (end == std::string::npos) end = text.size();
        std::string_view url(text.data() + start, end - start);
        size_t query = url.find('?');
        size_t at = url.substr(0, query).rfind('@');
        if (at != std::string_view::npos) {
            size_t colon = url.substr(0, at).find(':');
            if (colon != std::string_view::npos) {
                text.replace(start + colon + 1, at - colon - 1, kMask);
                end = end - (at - colon - 1) + kMask.size();
            }
        }
        for (size_t p = text.find("password=", start); p != std::string::npos && p < end;
             p = text.find("password=", p + 1)) {
            size_t valueStart = p + 9;
            size_t valueEnd = std::min(text.find('&', valueStart), end);
            text.replace(valueStart, valueEnd - valueStart, kMask);
            end = end - (valueEnd - valueStart) + kMask.size();
        }
    }
}

// Any password keyword in the text, with its value.
void maskKeywords(std::string& text) {
    for (size_t p = text.find("password"); p != std::string::npos; p = text.find("password", p + 1)) {
        size_t i = p + 8;
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && isBlank(text[i])) ++i;
        size_t valueStart = i;
        bool quoted = i < text.size() && text[i] == '\'';
        if (quoted) ++i;
        for (; i < text.size(); ++i) {
            if (quoted ? text[i] == '\'' : (isBlank(text[i]) || text[i] == '"' || text[i] == '&')) break;
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
        }
        if (quoted && i < text.size()) ++i;
        if (i > valueStart) text.replace(valueStart, i - valueStart, kMask);
    }
}

}  // namespace

std::string maskPassword(std::string_view text, std::string_view conninfo) {
    Secrets secrets;
    bool url = false;
    for (std::string_view scheme : kSchemes) {
        if (conninfo.substr(0, scheme.size()) == scheme) {
            urlSecrets(conninfo.substr(scheme.size()), secrets);
            url = true;
            break;
        }
    }
    if (!url) keywordSecrets(conninfo, secrets);

    std::string out(text);
    maskUrls(out);
    maskKeywords(out);
    // libpq puts every value it reports between double quotes; only there can a piece of
    // the connection string stand, so ordinary words of the message are left alone.
    std::vector<std::string> sorted = std::move(secrets).sorted();
    std::string masked;
    for (size_t i = 0; i < out.size();) {
        size_t open = out.find('"', i);
        if (open == std::string::npos) open = out.size();
        masked.append(out, i, open - i);
        if (open == out.size()) break;
        size_t close = out.find('"', open + 1);
        if (close == std::string::npos) close = out.size();
        std::string quoted = out.substr(open + 1, close - open - 1);
        for (const std::string& secret : sorted) quoted = replaceAll(std::move(quoted), secret);
        masked += '"';
        masked += quoted;
        if (close < out.size()) masked += '"';
        i = close + 1;
    }
    out = std::move(masked);
    return out;
}

}  // namespace wendal
