#pragma once
// Record ids in request paths, and how the API reports one that is not a number.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wendal::apiui {

// A path variable that is not a decimal number: reported as {"Func":"Atoi","Num":...,"Err":{}}.
struct NumError : ErrorDetail {
    std::string func = "Atoi";
    std::string num;  // the text as it came in the path

    void writeJson(JsonWriter& w) const override;
};

// A signed decimal 64-bit integer (optional sign, digits, nothing else); otherwise an
// error carrying NumError.
[[nodiscard]] Result<int64_t> parseId(std::string_view text);

}  // namespace wendal::apiui
