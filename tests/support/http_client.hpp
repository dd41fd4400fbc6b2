#pragma once
// One request on a connection of its own, the answer with lower-case header names.
#include <map>
#include <string>

namespace wendal::test {

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

HttpAnswer httpRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

}  // namespace wendal::test
