#pragma once
// The JSON error body of the management API, and the failure details it knows how to
// show an operator.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/message.hpp"

namespace wendal::apiui {

// A path variable that is not a decimal number: reported as {"Func":"Atoi","Num":...,"Err":{}}.
struct NumError : ErrorDetail {
    std::string func = "Atoi";
    std::string num;  // the text as it came in the path
};

// A signed decimal 64-bit integer (optional sign, digits, nothing else); otherwise an
// error carrying NumError.
[[nodiscard]] Result<int64_t> parseId(std::string_view text);

// status, then {"message":message,"innerError":{...}} and a line feed. Without inner the
// "innerError" key is left out; an error whose detail is of no known kind gives {}.
http::Response errorResponse(http::StatusCode status, std::string_view message, const Error* inner = nullptr);

}  // namespace wendal::apiui
