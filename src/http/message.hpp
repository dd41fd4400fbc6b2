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
// after the answer when the client has announced one. whenAsked leaves the body unread
// until the handler asks its Caller for it, so that checks on the header (a token, say)
// can refuse a request before a byte of its body is taken in; a body nobody asks for is
// ignored.
enum class BodyUse { read, ignore, whenAsked };
using BodyDecider = std::function<BodyUse(const Request& header)>;

// The client whose request a handler serves, for the length of that request.
class Caller {
public:
    // Reads the body into the request the handler was given, if the server left it unread
    // (BodyUse::whenAsked); true at once when there is nothing left to read. False when it
    // cannot be read: the server then answers on its own (413, 408, 400) or drops the
    // connection, whatever the handler returns.
    virtual bool readBody() = 0;
    // A descriptor that becomes readable once the client has gone away (closed or reset its
    // connection), for a handler that waits on something slow; -1 when there is none.
    virtual int hangupSignal() = 0;

protected:
    ~Caller() = default;
};

using CallerHandler = std::function<Response(const Request&, Caller&)>;

}  // namespace wendal::http
