#pragma once
// The JSON error body of the management API.
#include <string_view>

#include "base/result.hpp"
#include "http/message.hpp"

namespace wendal::apiui {

// status, then {"message":message,"innerError":{...}} and a line feed. Without inner the
// "innerError" key is left out; the inner error's detail writes its own object, {} when
// it has nothing to show.
http::Response errorResponse(http::StatusCode status, std::string_view message, const Error* inner = nullptr);

}  // namespace wendal::apiui
