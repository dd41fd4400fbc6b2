/*
 * Turns metric families, labels and numbers into exposition text, appended piece by piece to the
 * one string a TextWriter holds. Every sample ends in renderedLine: the labelled overloads come to
 * it through line and labelText, while renderedSample brings label text made earlier. A histogram
 * becomes several such lines. Names are checked by assertions alone, so a build with NDEBUG writes
 * them as given. The caller has to call family before the samples it heads, as nothing here keeps
 * track of the current family.
 */
#include "metrics/exposition.hpp"

#include <cassert>
#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace wendal::metrics {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Copies text with the escapes of `escapeQuote` (label values) or without (help), one
// valid UTF-8 sequence or one replaced byte at a time.
std::string escaped(std::string_view text, bool escapeQuote) {
    std::string out;
    out.reserve(text.size());
    // The step depends on the branch: one byte at the bottom of the loop, or a whole sequence
    // before the continue.
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && escapeQuote) {
            out += "\\\"";
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
        } else if (size_t length = utf8SequenceLength(text, i); length > 0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        } else {
            // The next byte is looked at afresh, so a quote or line feed right after a broken byte
            // is still seen and escaped.
            out += kReplacement;
        }
        ++i;
    }
    return out;
}

// Plain ranges keep the answer independent of the locale, which isalpha would not, and refuse the
// bytes of non-ASCII letters whether char is signed or not.
bool isNameStart(char c, bool colon) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

bool validName(std::string_view name, bool colon) {
    if (name.empty() || !isNameStart(name[0], colon)) return false;
    for (char c : name)
        if (!isNameStart(c, colon) && !(c >= '0' && c <= '9')) return false;
    return true;
}

const char* typeName(Type type) {
    switch (type) {
        case Type::counter: return "counter";
        case Type::gauge: return "gauge";
        case Type::histogram: return "histogram";
        case Type::untyped: return "untyped";
    }
    // Reached only by a value that is none of the enumerators.
    return "untyped";
}

template <class Integer>
std::string integerText(Integer value) {
    // Room for any 64-bit value: 18446744073709551615 and -9223372036854775808 take 20 characters
    // each. to_chars writes no terminating null, so the string is cut at end.
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    assert(error == std::errc());
    return std::string(buffer, end);
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escaped(value, true); }

std::string escapeHelp(std::string_view help) { return escaped(help, false); }

std::string formatValue(double value) {
    // NaN and the infinities are caught first because to_chars would spell them nan and inf.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room.
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    assert(error == std::errc());
    return std::string(buffer, end);
}

bool validMetricName(std::string_view name) { return validName(name, true); }

bool validLabelName(std::string_view name) { return validName(name, false); }

void TextWriter::family(std::string_view name, std::string_view help, Type type) {
    assert(validMetricName(name));
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += escapeHelp(help);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += typeName(type);
    out_ += '\n';
}

namespace {

// {a="x",b="y"}, with le last where given (a histogram's bucket); "" for no label at all.
std::string labelText(const Labels& labels, const char* le) {
    std::string out;
    // Stands as the opening brace until an entry is written, then as a comma. With no labels and
    // le "0.5" the result is {le="0.5"}; with neither, nothing is written and the closing brace is
    // left out too.
    char separator = '{';
    for (const auto& [label, text] : labels) {
        assert(validLabelName(label) && label != "le");
        out += separator;
        out += label;
        out += "=\"";
        out += escapeLabelValue(text);
        out += '"';
        separator = ',';
    }
    if (le != nullptr) {
        out += separator;
        out += "le=\"";
        // Needs no escaping: it is a number from formatValue or the literal +Inf.
        out += le;
        out += '"';
    }
    if (!out.empty()) out += '}';
    return out;
}

}  // namespace

std::string renderLabels(const Labels& labels) { return labelText(labels, nullptr); }

// The label text goes in untouched, so it must already be escaped and carry its braces, or be
// empty.
void TextWriter::renderedLine(std::string_view name, std::string_view renderedLabels, std::string_view value) {
    assert(validMetricName(name));
    out_ += name;
    out_ += renderedLabels;
    out_ += ' ';
    out_ += value;
    out_ += '\n';
}

void TextWriter::renderedSample(std::string_view name, std::string_view renderedLabels, uint64_t value) {
    renderedLine(name, renderedLabels, integerText(value));
}

void TextWriter::renderedSample(std::string_view name, std::string_view renderedLabels, int64_t value) {
    renderedLine(name, renderedLabels, integerText(value));
}

void TextWriter::line(std::string_view name, const Labels& labels, std::string_view value, const char* le) {
    renderedLine(name, labelText(labels, le), value);
}

void TextWriter::sample(std::string_view name, const Labels& labels, double value) {
    line(name, labels, formatValue(value));
}

// Integers have overloads of their own because a double holds them exactly only up to 2^53.
void TextWriter::sample(std::string_view name, const Labels& labels, uint64_t value) {
    line(name, labels, integerText(value));
}

void TextWriter::sample(std::string_view name, const Labels& labels, int64_t value) {
    line(name, labels, integerText(value));
}

void TextWriter::histogram(std::string_view name, const Labels& labels, const std::vector<double>& bounds,
                           const HistogramCells& cells) {
    assert(cells.counts.size() == bounds.size() + 1);
    const std::string base(name);
    const std::string bucket = base + "_bucket";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
        cumulative += cells.counts[i];
        // The string from formatValue lives until the end of this statement, so the pointer into
        // it is good for the whole call.
        line(bucket, labels, integerText(cumulative), formatValue(bounds[i]).c_str());
    }
    // The last cell has no bound. With it added, cumulative is the number of all observations,
    // which is why the "+Inf" bucket and _count agree: cells 1, 1, 1, 1 give buckets 1, 2, 3, 4
    // and count 4.
    cumulative += cells.counts.back();
    line(bucket, labels, integerText(cumulative), "+Inf");
    line(base + "_sum", labels, formatValue(cells.sum));
    line(base + "_count", labels, integerText(cumulative));
}

}  // namespace wendal::metrics
