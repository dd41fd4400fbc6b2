/*
 * Answers page requests with HTML filled in from a template. parse cuts the text into named blocks
 * of literal and field pieces and refuses an action it does not know; render joins one block's
 * pieces, with field values escaped for script strings. SetupWebRouter registers the route, whose
 * handler has renderIndexPage open, parse and render the template anew for each request.
 */
#include "web/index_page.hpp"

#include "base/text.hpp"

namespace wendal::web {

namespace {

// What the template language strips around an action.
constexpr std::string_view kActionBlanks = " \t\n";

// The names a template may use. parse refuses a field for which this gives null, and render relies
// on that when it dereferences the result.
const std::string* fieldValue(const IndexPageData& data, std::string_view field) {
    if (field == "OidcFrontendClientId") return &data.oidcFrontendClientId;
    if (field == "OidcDomain") return &data.oidcDomain;
    if (field == "StatusRefreshSeconds") return &data.statusRefreshSeconds;
    return nullptr;
}

}  // namespace

Result<PageTemplate> PageTemplate::parse(std::string_view name, std::string_view text) {
    PageTemplate result;
    result.name_ = std::string(name);
    // Points into blocks_, whose growth could leave it dangling; a new block is added only while
    // open is null, and open is then set to that block.
    Block* open = nullptr;
    size_t line = 1;
    auto fail = [&](const std::string& why) {
        return Error("template: " + std::string(name) + ":" + std::to_string(line) + ": " + why);
    };
    auto countLines = [&](std::string_view part) {
        for (char c : part) line += c == '\n';
    };

    while (!text.empty()) {
        size_t start = text.find("{{");
        std::string_view literal = text.substr(0, start);
        // Text outside a define is dropped. Text after a template comment joins the literal before
        // it: "a" and "b" with a comment between them give one piece "ab".
        if (open != nullptr && !literal.empty()) {
            if (open->pieces.empty() || open->pieces.back().field) open->pieces.push_back({"", false});
            open->pieces.back().text += literal;
        }
        countLines(literal);
        if (start == std::string_view::npos) break;

        text.remove_prefix(start + 2);
        size_t stop = text.find("}}");
        if (stop == std::string_view::npos) return fail("unclosed action");
        std::string_view action = trim(text.substr(0, stop), kActionBlanks);
        // Counted before the action is judged, so an error names the line its action ends on; an
        // unclosed one names the line it starts on.
        countLines(text.substr(0, stop));
        text.remove_prefix(stop + 2);

        // The length check refuses slash, star, slash, where one star would serve both ends.
        if (action.starts_with("/*") && action.size() >= 4 && action.ends_with("*/")) continue;
        if (action.starts_with("define ")) {
            if (open != nullptr) return fail("unexpected define inside " + open->name);
            std::string_view quoted = trim(action.substr(7), kActionBlanks);
            // A lone quote would be both front and back, hence the length check.
            if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
                return fail("define needs a quoted name");
            result.blocks_.push_back({std::string(quoted.substr(1, quoted.size() - 2)), {}});
            open = &result.blocks_.back();
            continue;
        }
        if (action == "end") {
            if (open == nullptr) return fail("unexpected {{end}}");
            open = nullptr;
            continue;
        }
        // The empty data only tells whether the name is known; the pointer is compared and not
        // kept.
        if (action.starts_with(".") && fieldValue(IndexPageData{}, action.substr(1)) != nullptr) {
            if (open == nullptr) return fail("field outside a define");
            open->pieces.push_back({std::string(action.substr(1)), true});
            continue;
        }
        return fail("unknown action {{" + std::string(action) + "}}");
    }
    if (open != nullptr) return fail("unexpected EOF in define " + open->name);
    return result;
}

Result<std::string> PageTemplate::render(std::string_view block, const IndexPageData& data) const {
    for (const Block& candidate : blocks_) {
        if (candidate.name != block) continue;
        std::string out;
        // Literals go out as written; only field values are escaped.
        for (const Piece& piece : candidate.pieces)
            out += piece.field ? escapeScriptString(*fieldValue(data, piece.text)) : piece.text;
        return out;
    }
    return Error("template: " + name_ + ": no template \"" + std::string(block) + "\"");
}

std::string escapeScriptString(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // continue goes on with the next byte of the loop; only bytes without a case of their own
        // reach the checks below.
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\'': out += "\\u0027"; continue;
            case '"': out += "\\u0022"; continue;
            case '`': out += "\\u0060"; continue;
            case '<': out += "\\u003c"; continue;
            case '>': out += "\\u003e"; continue;
            case '&': out += "\\u0026"; continue;
            case '+': out += "\\u002b"; continue;
            case '/': out += "\\/"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
            continue;
        }
        // U+2028 and U+2029 end a line inside older script parsers.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        // Other bytes pass unchanged, so the rest of a UTF-8 text stays as it is.
        out += static_cast<char>(c);
    }
    return out;
}

http::Response renderIndexPage(const http::FileTree& templates, const IndexPageData& data) {
    Result<http::TreeEntry> file = templates.open("tmpl/index");
    if (!file) return http::textResponse(http::StatusCode::internal_server_error, "template: " + file.error().message);
    Result<PageTemplate> page = PageTemplate::parse("index", file->content);
    if (!page) return http::textResponse(http::StatusCode::internal_server_error, page.error().message);

    http::Response response{http::StatusCode::ok, 11};
    response.set(http::Field::content_type, "text/html; charset=utf-8");
    // A render failure leaves what was written; here that is nothing.
    Result<std::string> text = page->render("content", data);
    if (text) response.body() = std::move(text).value();
    // Sets Content-Length from the body, so it has to follow the assignment.
    response.prepare_payload();
    return response;
}

// The template tree and the data are taken once, at setup, and kept in the handler for later
// requests.
void SetupWebRouter(http::Router& router, IndexPageData data) {
    router.handleIf(
        [](const http::Request&, std::string_view path) {
            // Paths with these prefixes stay out of this route, so an unknown API path does not
            // get the HTML page from here.
            return !path.starts_with("/api") && !path.starts_with("/static");
        },
        [templates = templateTree(), data = std::move(data)](const http::Request&, const http::PathParams&) {
            return renderIndexPage(*templates, data);
        },
        http::RouteOptions{.readsBody = false, .name = "(index page)"});
}

}  // namespace wendal::web
