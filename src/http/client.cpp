#include "http/client.hpp"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>

#include <mutex>

#include "base/environment.hpp"

namespace wendal::http {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A header list grown one line at a time; curl copies each line.
class CurlSlist {
public:
    bool append(const std::string& line) {
        curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
        if (!grown) return false;
        list_.release();
        list_.reset(grown);
        return true;
    }
    curl_slist* get() const { return list_.get(); }

private:
    std::unique_ptr<curl_slist, CurlSlistDeleter> list_;
};

// Idle handles kept per client; more concurrent requests than this simply make new ones.
constexpr size_t kMaxIdleHandles = 32;

size_t appendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Keeps the last status line ("HTTP/1.1 503 Service Unavailable") as "503 Service Unavailable".
size_t readHeaderLine(char* data, size_t size, size_t count, void* out) {
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
        size_t space = line.find(' ');
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
            line.remove_suffix(1);
        *static_cast<std::string*>(out) = std::string(line);
    }
    return size * count;
}

Error transportFailure(const ClientRequest& request, CURLcode code, const char* errorBuffer, long status = 0) {
    std::string text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    auto transport = std::make_shared<TransportError>();
    transport->code = static_cast<int>(code);
    transport->status = static_cast<int>(status);

    auto detail = std::make_shared<RequestError>();
    detail->op = capitalisedMethod(request.method);
    detail->url = request.url;
    detail->err = Error(text, transport);
    return Error(detail->op + " \"" + request.url + "\": " + text, detail);
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<CurlEasy> idle;

    CurlEasy take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CurlEasy handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return CurlEasy(curl_easy_init());
    }

    void give(CurlEasy handle) {
        std::lock_guard lock(mutex);
        if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
    }
};

HttpClient::HttpClient(Options options)
    : options_(options), caFile_(environmentValue("SSL_CERT_FILE")), caDir_(environmentValue("SSL_CERT_DIR")),
      pool_(std::make_unique<Pool>()) {
    initCurlOnce();
}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::send(const ClientRequest& request) const {
    CurlEasy easy = pool_->take();
    if (!easy) return transportFailure(request, CURLE_FAILED_INIT, "");
    CURL* h = easy.get();
    // A reset handle keeps its open connections, DNS entries and TLS sessions.
    curl_easy_reset(h);

    char errorBuffer[CURL_ERROR_SIZE] = "";
    ClientResponse response;
    CurlSlist headers;
    for (const auto& [name, value] : request.headers) headers.append(name + ": " + value);
    // curl would otherwise wait for "100 Continue" before sending a larger body.
    headers.append("Expect:");

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    const std::chrono::milliseconds timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
    if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (!request.body.empty() || request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.statusLine);

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not point at this frame's buffers once it is idle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    pool_->give(std::move(easy));
    if (code != CURLE_OK) return transportFailure(request, code, errorBuffer, status);

    response.status = static_cast<int>(status);
    // HTTP/2 has no reason phrase; use the standard one so the line always reads the same.
    if (response.statusLine.find(' ') == std::string::npos) {
        auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(response.status));
        response.statusLine = std::to_string(response.status);
        if (!reason.empty()) response.statusLine += " " + std::string(reason);
    }
    return response;
}

HttpClient& sharedClient() {
    static HttpClient client(HttpClient::Options{});
    return client;
}

std::string capitalisedMethod(std::string_view method) {
    std::string out(method);
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    return out;
}

std::string formEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~';
        if (unreserved) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                     static_cast<uint8_t>(bytes[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i < bytes.size()) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace wendal::http
