/*
 * Turns a request path into a response from a file tree. The handler from fileServer passes each
 * request to serve, which opens the entry and then answers a failure, redirects to the address
 * form that fits the entry's kind, or hands over to serveFile or listing. In serveFile the
 * preconditions come before the ranges, so a 304 or 412 goes out whatever Range asks for. The tree
 * is shared and only read; the one other lasting state is the per-thread generator for multipart
 * boundaries.
 */
#include "http/static_files.hpp"

#include "http/byte_ranges.hpp"
#include "http/http_date.hpp"
#include "http/mime.hpp"

#include <random>

namespace wendal::http {

namespace {

// Gives "js" for "/static/js/". Without a "/" rfind returns npos, and npos + 1 wraps to 0, so the
// whole text is returned. The result points into the caller's string and must not outlive it.
std::string_view lastSegment(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path.substr(path.rfind('/') + 1);
}

// A relative reference whose first segment holds ":" would be read as a scheme.
std::string relativeReference(std::string_view name) {
    std::string escaped = escapePath(name);
    size_t colon = escaped.find(':');
    // With no "/" the second find gives npos, which is greater than any index: "a:b.js" becomes
    // "./a:b.js", while "x/a:b" stays as it is because its colon comes after the first segment.
    if (colon != std::string::npos && colon < escaped.find('/')) escaped.insert(0, "./");
    return escaped;
}

Response redirect(const PathParams& params, const std::string& location) {
    Response response{StatusCode::moved_permanently, 11};
    // The query is carried over, so "/static/js?v=1" leads to "js/?v=1".
    response.set(Field::location, params.rawQuery().empty() ? location : location + "?" + params.rawQuery());
    return response;
}

Response openFailure(const Error& error) {
    switch (fileErrorKind(error)) {
        case FileErrorKind::notFound: return textResponse(StatusCode::not_found, "404 page not found");
        case FileErrorKind::forbidden: return textResponse(StatusCode::forbidden, "403 Forbidden");
        case FileErrorKind::other: break;
    }
    return textResponse(StatusCode::internal_server_error, "500 Internal Server Error");
}

Response listing(const FileTree& tree, const std::string& name) {
    Result<std::vector<DirEntry>> entries = tree.list(name);
    if (!entries) return textResponse(StatusCode::internal_server_error, "Error reading directory");

    Response response{StatusCode::ok, 11};
    response.set(Field::content_type, "text/html; charset=utf-8");
    std::string& body = response.body();
    body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const DirEntry& entry : *entries) {
        std::string shown = entry.directory ? entry.name + "/" : entry.name;
        // Two escapes in this order: the name is first made a valid reference, then that reference
        // is made valid inside the quoted attribute. The visible text needs only the second.
        body += "<a href=\"" + htmlEscape(relativeReference(shown)) + "\">" + htmlEscape(shown) + "</a>\n";
    }
    body += "</pre>\n";
    return response;
}

std::string multipartBoundary() {
    // One generator per thread, seeded on first use, so that concurrent requests need no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string boundary;
    // Each digit takes four random bits, 240 in all, which makes a clash with the file's bytes
    // practically impossible. MIME allows boundaries of at most 70 characters.
    for (int i = 0; i < 60; ++i) boundary += hex[random() & 0x0f];
    return boundary;
}

// An absent header and an empty one both give an empty view, which parseHttpDate rejects, so
// callers need no separate test for presence. The view points into the request.
std::string_view headerValue(const Request& request, Field field) {
    auto it = request.find(field);
    return it == request.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

// Ranges apply to GET (and to HEAD, which must show GET's headers); an If-Range that does
// not name the file's current modification time asks for the whole file.
RangeRequest wantedRanges(const Request& request, const TreeEntry& file) {
    bool getOrHead = request.method() == beast_http::verb::get || request.method() == beast_http::verb::head;
    if (!getOrHead || request.find(Field::range) == request.end()) return {};
    if (request.find(Field::if_range) != request.end()) {
        std::optional<std::time_t> date = parseHttpDate(headerValue(request, Field::if_range));
        // The dates must be equal, not merely in order. An entity tag does not parse as a date, so
        // it too ends in the whole file.
        if (!file.modified || !date || *date != *file.modified) return {};
    }
    return parseRangeHeader(headerValue(request, Field::range), file.content.size());
}

// Preconditions on the modification time; only files that have one take part.
std::optional<Response> checkPreconditions(const Request& request, const TreeEntry& file) {
    if (!file.modified) return std::nullopt;
    // This check holds for every method and comes first. A date equal to the file's time passes
    // here, since the file is not newer, but is enough for the 304 below.
    if (auto since = parseHttpDate(headerValue(request, Field::if_unmodified_since)); since && *file.modified > *since)
        return Response{StatusCode::precondition_failed, 11};
    bool getOrHead = request.method() == beast_http::verb::get || request.method() == beast_http::verb::head;
    if (auto since = parseHttpDate(headerValue(request, Field::if_modified_since));
        getOrHead && since && *file.modified <= *since)
        return Response{StatusCode::not_modified, 11};
    return std::nullopt;
}

Response serveFile(const Request& request, std::string_view name, const TreeEntry& file) {
    std::optional<Response> failed = checkPreconditions(request, file);
    if (failed) {
        // checkPreconditions gives a response only for a file with a modification time, so the
        // dereference has a value.
        failed->set(Field::last_modified, formatHttpDate(*file.modified));
        return std::move(*failed);
    }

    std::string_view type = contentTypeByExtension(name);
    if (type.empty()) type = sniffContentType(file.content);
    const std::uint64_t size = file.content.size();
    RangeRequest ranges = wantedRanges(request, file);

    if (ranges.outcome == RangeRequest::Outcome::unsatisfiable) {
        Response response = textResponse(StatusCode::range_not_satisfiable, "416 Requested Range Not Satisfiable");
        response.set(Field::content_range, "bytes */" + std::to_string(size));
        return response;
    }

    Response response{StatusCode::ok, 11};
    if (file.modified) response.set(Field::last_modified, formatHttpDate(*file.modified));
    response.set(Field::accept_ranges, "bytes");
    if (ranges.outcome == RangeRequest::Outcome::whole) {
        response.set(Field::content_type, boost::beast::string_view(type.data(), type.size()));
        // The body is filled for HEAD as well, because prepare_payload takes Content-Length from
        // it and HEAD must show the length GET would.
        response.body().assign(file.content);
        response.prepare_payload();
        return response;
    }

    response.result(StatusCode::partial_content);
    // A single range is sent bare, without multipart framing. For "let a = 1;\n" and bytes=4-4,
    // start is 4 and length 1, so the body is "a".
    if (ranges.ranges.size() == 1) {
        const ByteRange& range = ranges.ranges.front();
        response.set(Field::content_type, boost::beast::string_view(type.data(), type.size()));
        response.set(Field::content_range, contentRange(range, size));
        response.body().assign(file.content.substr(range.start, range.length));
        response.prepare_payload();
        return response;
    }

    std::string boundary = multipartBoundary();
    response.set(Field::content_type, "multipart/byteranges; boundary=" + boundary);
    std::string& body = response.body();
    for (const ByteRange& range : ranges.ranges) {
        // The line break before a later delimiter belongs to the delimiter, not to the part before
        // it. An empty body marks the first part, which has nothing to break from.
        body += body.empty() ? "--" : "\r\n--";
        body += boundary;
        body += "\r\nContent-Range: " + contentRange(range, size);
        body += "\r\nContent-Type: ";
        body += type;
        body += "\r\n\r\n";
        body += file.content.substr(range.start, range.length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    response.prepare_payload();
    return response;
}

Response serve(const FileTree& tree, const Request& request, const PathParams& params) {
    const std::string& path = params.path();
    // Decided from the path alone, before the tree is opened. "/static/index.html" goes to "./",
    // which the client resolves to "/static/", so an index has one address.
    if (path.ends_with("/index.html")) return redirect(params, "./");

    // The canonical path without its leading "/" and without a trailing "/".
    std::string name = path.substr(1);
    // Tree names carry no trailing "/": "/static/js/" opens "static/js", and the flag remembers
    // the slash for the redirects below.
    bool trailingSlash = !name.empty() && name.back() == '/';
    if (trailingSlash) name.pop_back();
    if (name.empty()) name = ".";

    Result<TreeEntry> entry = tree.open(name);
    if (!entry) return openFailure(entry.error());

    // Links in a listing or an index are relative, so they resolve properly only below an address
    // ending in "/". "/static/js" is sent to "js/".
    if (entry->directory && !trailingSlash)
        return redirect(params, relativeReference(std::string(lastSegment(path)) + "/"));
    // The reverse case: "/static/app.js/" goes to "../app.js", which resolves to "/static/app.js".
    // The leading "../" already keeps a colon in the name from being read as a scheme.
    if (!entry->directory && trailingSlash)
        return redirect(params, "../" + escapePath(lastSegment(path)));
    if (!entry->directory) return serveFile(request, lastSegment(path), *entry);

    std::string indexName = name + "/index.html";
    Result<TreeEntry> index = tree.open(indexName);
    // The fixed name is passed because the path's last segment is the directory's, which would
    // give the wrong content type. An index that does not open, or is itself a directory, leads to
    // the listing.
    if (index && !index->directory) return serveFile(request, "index.html", *index);
    return listing(tree, name);
}

}  // namespace

RouteHandler fileServer(std::shared_ptr<const FileTree> tree) {
    // The handler shares ownership, so the tree lives as long as any copy of it.
    return [tree = std::move(tree)](const Request& request, const PathParams& params) {
        Response response = serve(*tree, request, params);
        response.set("Service-Worker-Allowed", "/");
        return response;
    };
}

std::string htmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // A single pass over the input, so the "&" of an inserted entity is not escaped again.
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&#34;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace wendal::http
