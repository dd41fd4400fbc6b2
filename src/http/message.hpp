#pragma once
// The request and response types every handler of both services works with. A handler
// builds a whole response in memory; the server adds the framing (Content-Length, Date,
// keep-alive) and leaves the body out for HEAD.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>

namespace wendal::http {

namespace beast_http = boost::beast::http;

using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;
// Named apart from wendal::Status, which this namespace also sees.
using StatusCode = beast_http::status;
using Field = beast_http::field;

// Called once per request, possibly on many threads at the same time. Throwing ends the
// connection of that request without an answer; other connections are not affected.
using Handler = std::function<Response(const Request&)>;

// Whether a request's handler needs its body, decided on the header alone. A body that
// is ignored is never read: the handler sees an empty body, and the connection is closed
// after the answer when the client has announced one.
enum class BodyUse { read, ignore };
using BodyDecider = std::function<BodyUse(const Request& header)>;

}  // namespace wendal::http
