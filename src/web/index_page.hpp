#pragma once
// The index page: every browser address outside "/api" and "/static" gets the single
// page of the front end, with the sign-in settings written into its inline script.
#include "base/result.hpp"
#include "http/file_tree.hpp"
#include "http/router.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wendal::web {

// The settings the page carries, read at start.
struct IndexPageData {
    std::string oidcFrontendClientId;  // OIDC_FRONTEND_CLIENT_ID
    std::string oidcDomain;            // OIDC_DOMAIN
    // STATUS_REFRESH_SECONDS, in decimal: how often the pages ask for the peers' status.
    std::string statusRefreshSeconds = "15";
};

// The template tree compiled into the program; it holds "tmpl/index".
std::shared_ptr<const http::FileTree> templateTree();

// A page template: text with {{define "name"}}...{{end}} blocks whose placeholders
// {{.OidcFrontendClientId}}, {{.OidcDomain}} and {{.StatusRefreshSeconds}} are replaced by the page data. The
// placeholders stand inside single-quoted script strings, so every value is escaped
// for that place (the escaping is also safe in HTML text and quoted attributes).
class PageTemplate {
public:
    [[nodiscard]] static Result<PageTemplate> parse(std::string_view name, std::string_view text);
    // Fails when the template defines no block of that name.
    [[nodiscard]] Result<std::string> render(std::string_view block, const IndexPageData& data) const;

private:
    struct Piece {
        std::string text;  // literal text, or the field's name
        bool field = false;
    };
    struct Block {
        std::string name;
        std::vector<Piece> pieces;
    };
    std::string name_;
    std::vector<Block> blocks_;
};

// Escapes text for the inside of a single-quoted script string.
std::string escapeScriptString(std::string_view text);

// Parses "tmpl/index" from templates and renders its "content" block; a template that
// does not parse gives 500 with the failure text.
http::Response renderIndexPage(const http::FileTree& templates, const IndexPageData& data);

// Adds the catch-all route for every path that begins neither with "/api" nor with
// "/static" (plain byte prefixes: /apis and /staticfiles are not the page's either): the
// page from the compiled-in template with data.
void SetupWebRouter(http::Router& router, IndexPageData data);

}  // namespace wendal::web
