/*
 * Pins the script escaping, the template parser's results and error texts, and the response built
 * from a template tree. The escape table comes first, rendering then shows the same escapes
 * applied to field values, and the last two tests go through renderIndexPage, with a broken
 * in-memory tree and with the compiled-in one. Errors are compared as whole strings, so a new
 * wording in the parser has to be made here too.
 */
#include "web/index_page.hpp"

#include <gtest/gtest.h>

namespace wendal::web {
namespace {

TEST(EscapeScriptString, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain id-123_x.y", "plain id-123_x.y"},
        {"\\", "\\\\"},
        {"'", "\\u0027"},
        {"\"", "\\u0022"},
        {"`", "\\u0060"},
        {"<>&+", "\\u003c\\u003e\\u0026\\u002b"},
        {"/", "\\/"},
        {"\t\n\f\r", "\\t\\n\\f\\r"},
        {"\x0b\x01\x1f\b", "\\u000b\\u0001\\u001f\\u0008"},
        {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"é€\x7f", "é€\x7f"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escapeScriptString(in), out) << in;
}

TEST(PageTemplate, ParsesAndRenders) {
    // Text before the define is dropped and the comment action leaves nothing, but the newline
    // right after the define stays. Blanks inside the braces do not matter.
    Result<PageTemplate> t = PageTemplate::parse("t", "ignored{{define \"content\"}}\n<p>'{{ .OidcDomain }}'</p>"
                                                      "{{/* note */}}{{.OidcFrontendClientId}}{{end}}");
    ASSERT_TRUE(t.ok()) << t.error().message;
    // The values fill the fields in declaration order: "id'" is the client ID and "d/x" the
    // domain, though the template uses them the other way round.
    Result<std::string> text = t->render("content", {"id'", "d/x"});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "\n<p>'d\\/x'</p>id\\u0027");
    Result<std::string> missing = t->render("other", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "template: t: no template \"other\"");
}

TEST(PageTemplate, ParseFailures) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{{define \"content\"}}\nx{{.Nope}}{{end}}", "template: index:2: unknown action {{.Nope}}"},
        {"{{define \"content\"}}{{.OidcDomain", "template: index:1: unclosed action"},
        {"{{define \"content\"}}x", "template: index:1: unexpected EOF in define content"},
        {"{{end}}", "template: index:1: unexpected {{end}}"},
        {"{{define content}}{{end}}", "template: index:1: define needs a quoted name"},
        {"{{.OidcDomain}}", "template: index:1: field outside a define"},
    };
    for (const auto& [text, message] : cases) {
        Result<PageTemplate> t = PageTemplate::parse("index", text);
        ASSERT_FALSE(t.ok()) << text;
        EXPECT_EQ(t.error().message, message);
    }
}

TEST(RenderIndexPage, BrokenTemplateAnswers500WithTheText) {
    const http::EmbeddedFile files[] = {{"tmpl", true, {}}, {"tmpl/index", false, "{{define \"content\"}}{{.X}}{{end}}"}};
    http::Response r = renderIndexPage(http::EmbeddedTree(files), {});
    EXPECT_EQ(r.result_int(), 500u);
    EXPECT_EQ(r.body(), "template: index:1: unknown action {{.X}}\n");
    EXPECT_EQ(r[http::Field::content_type], "text/plain; charset=utf-8");
}

TEST(RenderIndexPage, CompiledInTemplateHasThePageHead) {
    http::Response r = renderIndexPage(*templateTree(), {"client-1", "id.example.org", "42"});
    ASSERT_EQ(r.result_int(), 200u);
    const std::string& page = r.body();
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(page.rfind("\n<!doctype html>\n<html lang=\"en\">", 0), 0u);
    for (const char* part : {"<title>Wendal VPN Server</title>", "href=\"/static/img/favicon.svg\"", "type=\"image/svg+xml\"",
                             "authority: 'https://id.example.org',", "client_id: 'client-1',",
                             "window.wendalStatusRefreshSeconds = Number('42');",
                             "<script src=\"/static/lib/ui/loader.js\"></script>",
                             "<script type=\"module\" src=\"/static/index.js\"></script>"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    // Stylesheets in their order: Palvex, its fonts, then the program's own.
    size_t alert = page.find("/static/lib/palvex/alert.css");
    size_t variables = page.find("/static/lib/palvex/variables.css");
    size_t font = page.find("/static/lib/palvex/fonts/albert-sans.css");
    size_t own = page.find("/static/css/variables.css");
    size_t last = page.find("/static/css/configlist.css");
    EXPECT_TRUE(alert < variables && variables < font && font < own && own < last);
}

}  // namespace
}  // namespace wendal::web
