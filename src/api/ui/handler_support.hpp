#pragma once
// What the server and client handlers share: reading a request body into a record and
// their success answers. The content type is set by contentTypeJson.
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/result.hpp"
#include "http/message.hpp"

namespace wendal::apiui {

// Failure texts of the steps every changing handler shares.
inline constexpr std::string_view kWriteConfigFailed = "Failed to write wireguard config";
inline constexpr std::string_view kNotifyFailed = "Failed to notify quorvel";

// Like readJson, but a body whose value is the literal null is refused: it names no
// record, and an update with it would overwrite every column with zero values.
template <class T>
Status readReplacement(std::string_view body, T& record) {
    if (auto st = readJson(body, record); !st) return st;
    size_t start = body.find_first_not_of(" \t\r\n");
    // The read succeeded, so the first value is well formed: 'n' can only start null.
    if (start != std::string_view::npos && body[start] == 'n') {
        return Error("json: cannot unmarshal null into value of type " + std::string(T::recordName),
                     std::make_shared<JsonTypeError>("null", std::string(T::recordName),
                                                     static_cast<int64_t>(start + 4), "", ""));
    }
    return {};
}

inline http::Response answer(http::StatusCode status, std::string body = {}) {
    http::Response response{status, 11};
    response.body() = std::move(body);
    return response;
}

}  // namespace wendal::apiui
