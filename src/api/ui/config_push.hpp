#pragma once
// Asks the config listener to apply or remove one server's configuration. Only the
// record's id travels; the listener reads the rest from the database. Success is exactly
// a 204 answer.
#include <chrono>
#include <string>

#include "base/result.hpp"
#include "database/records.hpp"
#include "http/client.hpp"

namespace wendal::apiui {

// Where pushes go.
struct PushSettings {
    std::string address;  // CONFIG_ADDRESS: the listener's host:port
    std::string token;    // CONFIG_TOKEN: the bearer token the listener expects
};

// Longest a push may take, from connecting to the end of the answer. Longer than the
// listener gives a device (20 s), so that its own failure arrives first; an answer that has
// not come by then is not coming, and the operator's request must not hang on it.
inline constexpr std::chrono::milliseconds kPushTimeout{25000};

// A request to the listener at `path`, with the bearer token and the time limit.
http::ClientRequest listenerRequest(const PushSettings& settings, const char* method, const std::string& path,
                                    std::chrono::milliseconds timeout);

// A listener that does not answer within the limit fails the push with the transport's text.
[[nodiscard]] Status writeConfig(const http::HttpClient& client, const PushSettings& settings,
                                 const WendalServer& server, std::chrono::milliseconds timeout = kPushTimeout);
[[nodiscard]] Status deleteConfig(const http::HttpClient& client, const PushSettings& settings,
                                  const WendalServer& server, std::chrono::milliseconds timeout = kPushTimeout);

}  // namespace wendal::apiui
