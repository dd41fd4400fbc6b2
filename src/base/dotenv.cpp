#include "base/dotenv.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"

namespace wendal {

namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Whitespace inside a line.
constexpr std::string_view kBlanks = " \t\v\f\r";
bool isBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }
bool isSpace(char c) { return isBlank(c) || c == '\n'; }
bool isAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isKeyChar(char c) { return isAsciiLetterOrDigit(c) || c == '_' || c == '.'; }
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

void assign(Variables& vars, std::string key, std::string value) {
    for (auto& [k, v] : vars) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    vars.emplace_back(std::move(key), std::move(value));
}

std::string_view lookup(const Variables& vars, std::string_view name) {
    for (const auto& [k, v] : vars) {
        if (k == name) return v;
    }
    return {};
}

// Replaces $NAME and ${NAME} by earlier values of this file; \$ keeps a literal dollar.
// A dollar sign without a well-formed reference after it stays as it is.
std::string expand(std::string_view v, const Variables& vars) {
    std::string out;
    size_t i = 0;
    while (i < v.size()) {
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
            out.push_back('$');
            i += 2;
            continue;
        }
        if (v[i] != '$') {
            out.push_back(v[i++]);
            continue;
        }
        const bool braced = i + 1 < v.size() && v[i + 1] == '{';
        const size_t nameStart = i + (braced ? 2 : 1);
        size_t nameEnd = nameStart;
        while (nameEnd < v.size() && isNameChar(v[nameEnd])) ++nameEnd;
        const bool closed = !braced || (nameEnd < v.size() && v[nameEnd] == '}');
        if (nameEnd == nameStart || !closed) {
            out.push_back(v[i++]);
            continue;
        }
        out.append(lookup(vars, v.substr(nameStart, nameEnd - nameStart)));
        i = nameEnd + (braced ? 1 : 0);
    }
    return out;
}

// Backslash pairs of a double-quoted value. \$ is left for expand() to see.
std::string unescapeDoubleQuoted(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out.push_back(v[i]);
            continue;
        }
        const char c = v[++i];
        if (c == 'n') out.push_back('\n');
        else if (c == 'r') out.push_back('\r');
        else if (c == '$') out += "\\$";
        else out.push_back(c);
    }
    return out;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<Variables> parseDotenv(std::string_view input) {
    std::string text;
    text.reserve(input.size());
    for (size_t k = 0; k < input.size(); ++k) {
        if (!(input[k] == '\r' && k + 1 < input.size() && input[k + 1] == '\n')) text.push_back(input[k]);
    }
    const size_t n = text.size();
    auto endOfLine = [&](size_t from) { return std::min(text.find('\n', from), n); };
    auto skipBlanks = [&](size_t& i) {
        while (i < n && isBlank(text[i])) ++i;
    };

    Variables vars;
    size_t i = 0;
    for (;;) {
        while (i < n && isSpace(text[i])) ++i;
        if (i == n) break;
        if (text[i] == '#') {
            i = endOfLine(i);
            continue;
        }

        if (text.compare(i, 6, "export") == 0 && i + 6 < n && isBlank(text[i + 6])) {
            i += 6;
            skipBlanks(i);
        }
        const size_t keyStart = i;
        while (i < n && isKeyChar(text[i])) ++i;
        std::string key = text.substr(keyStart, i - keyStart);
        skipBlanks(i);
        // A character outside keys, a line without separator and an empty key all end
        // up here.
        if (key.empty() || i == n || (text[i] != '=' && text[i] != ':')) return std::nullopt;
        ++i;
        // Unquoted values keep the blanks after the separator for the comment rule below:
        // in "A= # note" the number sign follows a blank and starts a comment.
        const size_t valueStart = i;
        skipBlanks(i);

        std::string value;
        if (i < n && (text[i] == '\'' || text[i] == '"')) {
            const char quote = text[i];
            size_t close = i + 1;
            while (close < n && !(text[close] == quote && text[close - 1] != '\\')) ++close;
            if (close == n) return std::nullopt;
            const std::string_view raw = std::string_view(text).substr(i + 1, close - i - 1);
            value = quote == '\'' ? std::string(raw) : expand(unescapeDoubleQuoted(raw), vars);
            // After the closing quote only a comment may follow on the line; another
            // statement there would be too easy to misread.
            i = close + 1;
            skipBlanks(i);
            if (i < n && text[i] != '\n' && text[i] != '#') return std::nullopt;
            i = endOfLine(i);
        } else {
            const size_t end = endOfLine(i);
            std::string_view line = std::string_view(text).substr(valueStart, end - valueStart);
            for (size_t k = line.size(); k-- > 1;) {
                if (line[k] == '#' && isBlank(line[k - 1])) {
                    line = line.substr(0, k);
                    break;
                }
            }
            line = trim(line, kBlanks);
            value = expand(line, vars);
            i = end;
        }
        assign(vars, std::move(key), std::move(value));
    }
    return vars;
}

void loadDotenv(const std::string& path) {
    // Plain stdio: a read error (a directory, say) is a flag to test, not an exception.
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return;
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, file.get())) text.append(buf, n);
    if (std::ferror(file.get())) return;
    const auto vars = parseDotenv(text);
    if (!vars) return;
    for (const auto& [key, value] : *vars) {
        setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
    }
}

}  // namespace wendal
