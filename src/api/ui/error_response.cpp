/*
 * Writes the error object first and then wraps it in an HTTP/1.1 response.
 */
#include "api/ui/error_response.hpp"

#include "base/json_writer.hpp"

namespace wendal::apiui {

http::Response errorResponse(http::StatusCode status, std::string_view message, const Error* inner) {
    JsonWriter w;
    w.beginObject().key("message").value(message);
    if (inner) {
        w.key("innerError");
        inner->writeJson(w);
    }
    w.endObject().finish();

    http::Response response{status, 11};
    response.set(http::Field::content_type, "application/json");
    response.body() = w.take();
    // Derives Content-Length from the body, so it must come after the body is set.
    response.prepare_payload();
    return response;
}

}  // namespace wendal::apiui
