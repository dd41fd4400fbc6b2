/*
 * Finds a content type in two independent ways: from a name's extension, by table, or from the
 * first bytes of the content. Sniffing runs through fixed stages and the first match wins: HTML
 * tags, a first signature table, the MP4 check, a second signature table, and last a scan for
 * binary bytes that decides between plain text and unknown data. The returned views point to
 * string literals, so callers may keep them.
 */
#include "http/mime.hpp"

#include <array>
#include <cstdint>

namespace wendal::http {

namespace {

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

// The front end's own kinds first, then common ones a static tree may hold. ".woff2" is
// left to sniffing, which recognises the font by its signature.
constexpr ExtensionType kExtensionTypes[] = {
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".gif", "image/gif"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".png", "image/png"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".xml", "text/xml; charset=utf-8"},
};

// Only a is folded to lower case, so b must be lower case already: ".JS" matches ".js", but a
// table entry ".JS" would never match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTagTerminating(unsigned char c) { return c == ' ' || c == '>'; }
// Bytes that never occur in text.
bool isBinaryByte(unsigned char c) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as text may hold
    // them. Bytes from 0x80 up pass too, so UTF-8 text is not taken for binary.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Letters must be upper case here, since matchesHtml() folds the data and not the pattern.
constexpr std::string_view kHtmlPatterns[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

// After leading white space, the pattern without regard to the case of its letters,
// followed by a byte that ends a tag.
bool matchesHtml(std::string_view data, std::string_view pattern) {
    if (data.size() < pattern.size() + 1) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        auto expected = static_cast<unsigned char>(pattern[i]);
        auto actual = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done for letters only: the '1'
        // of "<H1" (0x31) would become 0x11 and never match.
        if (expected >= 'A' && expected <= 'Z') actual &= 0xDF;
        if (actual != expected) return false;
    }
    // Without this check "<B" would match the start of any longer tag, such as "<button>".
    return isTagTerminating(static_cast<unsigned char>(data[pattern.size()]));
}

// A non-empty mask must be as long as its pattern. Data is masked before the comparison but the
// pattern is not, so where the mask is zero the pattern must be zero too; such a byte may have any
// value but must be present. Patterns with zero bytes need the sv suffix, or they would end at the
// first one.
struct MaskedSignature {
    std::string_view pattern;
    std::string_view mask;  // empty: every byte must be equal
    bool skipWhitespace = false;
    std::string_view type;
};

using namespace std::string_view_literals;

// The signatures of the standard's tables, in the order they are tried.
const MaskedSignature kSignatures[] = {
    {"<?xml", "", true, "text/xml; charset=utf-8"},
    {"%PDF-", "", false, "application/pdf"},
    {"%!PS-Adobe-", "", false, "application/postscript"},
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, false, "text/plain; charset=utf-8"},
    {"\0\0\x01\0"sv, "", false, "image/x-icon"},
    {"\0\0\x02\0"sv, "", false, "image/x-icon"},
    {"BM", "", false, "image/bmp"},
    {"GIF87a", "", false, "image/gif"},
    {"GIF89a", "", false, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", false, "image/png"},
    {"\xFF\xD8\xFF", "", false, "image/jpeg"},
    {".snd", "", false, "audio/basic"},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3", "", false, "audio/mpeg"},
    {"OggS\0"sv, "", false, "application/ogg"},
    {"MThd\0\0\0\x06"sv, "", false, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
};

const MaskedSignature kLaterSignatures[] = {
    {"\x1A\x45\xDF\xA3", "", false, "video/webm"},
    {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv, false,
     "application/vnd.ms-fontobject"},
    {"\0\x01\0\0"sv, "", false, "font/ttf"},
    {"OTTO", "", false, "font/otf"},
    {"ttcf", "", false, "font/collection"},
    {"wOFF", "", false, "font/woff"},
    {"wOF2", "", false, "font/woff2"},
    {"\x1F\x8B\x08", "", false, "application/x-gzip"},
    {"PK\x03\x04", "", false, "application/zip"},
    // RAR's own documentation, not the standard's table, has its real signatures.
    {"Rar!\x1A\x07\0"sv, "", false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\0"sv, "", false, "application/x-rar-compressed"},
    {"\0asm"sv, "", false, "application/wasm"},
};

bool matches(const MaskedSignature& signature, std::string_view data) {
    if (data.size() < signature.pattern.size()) return false;
    for (size_t i = 0; i < signature.pattern.size(); ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        if (!signature.mask.empty()) byte &= static_cast<unsigned char>(signature.mask[i]);
        if (byte != static_cast<unsigned char>(signature.pattern[i])) return false;
    }
    return true;
}

// Needs at least four bytes. The casts to unsigned char keep bytes from 0x80 up from being
// sign-extended: 00 00 01 18 gives 280.
std::uint32_t bigEndian32(std::string_view data) {
    return (std::uint32_t(static_cast<unsigned char>(data[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(data[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(data[2])) << 8) | std::uint32_t(static_cast<unsigned char>(data[3]));
}

// The standard's MP4 check: an "ftyp" box whose brands include one beginning "mp4".
bool isMp4(std::string_view data) {
    if (data.size() < 12) return false;
    std::uint32_t boxSize = bigEndian32(data);
    // The whole box must lie within the data given, which sniffContentType() has cut to 512 bytes.
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Steps through the four-byte brands: a box of 24 bytes is examined at 8, 16 and 20. As the
    // size is a multiple of four, no brand runs past the box; a size of 8 or less has none and
    // gives false.
    for (std::uint32_t at = 8; at < boxSize; at += 4) {
        if (at == 12) continue;  // the major brand's version
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view name) {
    // Without a slash, rfind() gives npos, and adding 1 wraps to 0, which keeps the whole name.
    // Cutting the folders off first keeps "app.v1/readme" from getting the extension ".v1/readme".
    std::string_view base = name.substr(name.rfind('/') + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view extension = base.substr(dot);
    for (const ExtensionType& entry : kExtensionTypes)
        if (equalsIgnoringCase(extension, entry.extension)) return entry.type;
    return {};
}

std::string_view sniffContentType(std::string_view data) {
    // Later bytes never influence the result. Empty data is allowed: it matches nothing below and
    // ends as plain text.
    data = data.substr(0, 512);
    size_t firstNonWhitespace = 0;
    while (firstNonWhitespace < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWhitespace])))
        ++firstNonWhitespace;
    std::string_view afterWhitespace = data.substr(firstNonWhitespace);

    for (std::string_view pattern : kHtmlPatterns)
        if (matchesHtml(afterWhitespace, pattern)) return kHtml;
    // Signatures without skipWhitespace must start at the very first byte: "%PDF-" after a space
    // is not recognised as PDF.
    for (const MaskedSignature& signature : kSignatures)
        if (matches(signature, signature.skipWhitespace ? afterWhitespace : data)) return signature.type;
    if (isMp4(data)) return "video/mp4";
    for (const MaskedSignature& signature : kLaterSignatures)
        if (matches(signature, data)) return signature.type;

    // A single binary byte is enough to rule out text. The skipped white space needs no scan,
    // since none of it counts as binary.
    for (char c : afterWhitespace)
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

}  // namespace wendal::http
