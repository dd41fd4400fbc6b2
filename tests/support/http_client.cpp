/*
 * Sends one request through a TestClient made for that call and copies the response into a plain
 * HttpAnswer.
 */
#include "support/http_client.hpp"

#include <algorithm>

#include "support/test_client.hpp"

namespace wendal::test {

HttpAnswer httpRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers, const std::string& body) {
    http::testing::TestClient client(port);
    http::Response res =
        client.send(method, target, body, std::vector<std::pair<std::string, std::string>>(headers.begin(), headers.end()));

    HttpAnswer answer;
    answer.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        // Assignment keeps the last value when a header repeats: of two Set-Cookie fields only the
        // second remains.
        answer.headers[name] = std::string(field.value());
    }
    answer.body = res.body();
    return answer;
}

}  // namespace wendal::test
