#include "http/client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <variant>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace wendal::http {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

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

// Idle handles kept by a client without a connection limit; more concurrent requests than
// this simply make new ones.
constexpr size_t kMaxIdleHandles = 32;

using Clock = std::chrono::steady_clock;

size_t appendBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Keeps the last status line ("HTTP/1.1 503 Service Unavailable") as "503 Service Unavailable".
size_t readHeaderLine(char* data, size_t size, size_t count, void* out) {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        size_t space = line.find(' ');
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        line = trimEnd(line, "\r\n ");
        *static_cast<std::string*>(out) = std::string(line);
    }
    return size * count;
}

Error transportFailure(const ClientRequest& request, CURLcode code, std::string text, long status = 0) {
    auto transport = std::make_shared<TransportError>();
    transport->code = static_cast<int>(code);
    transport->status = static_cast<int>(status);

    auto detail = std::make_shared<RequestError>();
    detail->op = capitalisedMethod(request.method);
    detail->url = request.url;
    detail->err = Error(text, transport);
    return Error(detail->op + " \"" + request.url + "\": " + text, detail);
}

// What curl says went wrong: its message for this transfer, else the code's own text.
std::string curlText(CURLcode code, const char* errorBuffer) {
    return errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
}

Error abandoned(const ClientRequest& request) {
    return transportFailure(request, CURLE_ABORTED_BY_CALLBACK, "abandoned: the caller went away");
}

bool isReadable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request at a time, with the connections it keeps open for the next one. The easy
// handle runs on a multi handle of its own so that the wait for the answer can also
// watch whether the answer is still wanted; the connections live in the multi handle.
struct Slot {
    CurlMulti multi{curl_multi_init()};
    CurlEasy easy{curl_easy_init()};
};

// Runs the transfer set up on slot.easy. abandonOn becoming readable ends it early; the
// connection is then closed, as it is midway through an exchange.
CURLcode perform(Slot& slot, int abandonOn, bool& gaveUp) {
    CURLM* multi = slot.multi.get();
    if (curl_multi_add_handle(multi, slot.easy.get()) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            CURLMsg* message = curl_multi_info_read(multi, &queued);
            if (message && message->msg == CURLMSG_DONE) result = message->data.result;
            break;
        }
        curl_waitfd watch{abandonOn, CURL_WAIT_POLLIN, 0};
        // curl shortens the wait to its own next deadline (the time limit included).
        curl_multi_poll(multi, abandonOn >= 0 ? &watch : nullptr, abandonOn >= 0 ? 1u : 0u, 1000, nullptr);
        if (watch.revents != 0) {
            gaveUp = true;
            break;
        }
    }
    curl_multi_remove_handle(multi, slot.easy.get());
    return result;
}

}  // namespace

// The client's slots: idle ones, and the callers waiting for one when the limit is
// reached. A slot given back goes straight to the longest waiting caller.
struct HttpClient::Pool {
    explicit Pool(size_t limit) : limit(limit) {}

    enum class WaitEnd { timedOut, abandoned, failed };
    struct Waiter {
        UniqueFd wake;               // an eventfd, written to by give()
        std::unique_ptr<Slot> slot;  // handed over by give()
    };

    // A slot, or why there is none: no slot came free before deadline, or abandonOn
    // became readable first.
    std::variant<std::unique_ptr<Slot>, WaitEnd> take(Clock::time_point deadline, int abandonOn) {
        Waiter waiter;
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                std::unique_ptr<Slot> slot = std::move(idle.back());
                idle.pop_back();
                return slot;
            }
            if (limit == 0 || open < limit) {
                ++open;
                return std::make_unique<Slot>();
            }
            waiter.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
            if (!waiter.wake) return WaitEnd::failed;
            queue.push_back(&waiter);
        }

        pollfd watched[2] = {{waiter.wake.get(), POLLIN, 0}, {abandonOn, POLLIN, 0}};
        WaitEnd end = WaitEnd::timedOut;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            int ready = ::poll(watched, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
            if (ready < 0 && errno != EINTR) break;
            if (watched[1].revents != 0) end = WaitEnd::abandoned;
            if (ready > 0) break;
        }

        std::lock_guard lock(mutex);
        if (waiter.slot) return std::move(waiter.slot);
        queue.erase(std::find(queue.begin(), queue.end(), &waiter));
        return end;
    }

    void give(std::unique_ptr<Slot> slot) {
        std::unique_lock lock(mutex);
        if (!queue.empty()) {
            Waiter* next = queue.front();
            queue.pop_front();
            next->slot = std::move(slot);
            ::eventfd_write(next->wake.get(), 1);
            return;
        }
        if (limit == 0 && idle.size() >= kMaxIdleHandles) {
            --open;
            lock.unlock();
            return;  // the slot and its connections close here
        }
        idle.push_back(std::move(slot));
    }

    const size_t limit;  // 0: none
    std::mutex mutex;
    size_t open = 0;  // slots in use or idle
    std::vector<std::unique_ptr<Slot>> idle;
    std::deque<Waiter*> queue;
};

HttpClient::HttpClient(Options options)
    : options_(std::move(options)),
      pool_(std::make_unique<Pool>(options_.maxConnections)) {
    initCurlOnce();
}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::send(const ClientRequest& request) const {
    const std::chrono::milliseconds timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
    Clock::time_point deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
    auto taken = pool_->take(deadline, request.abandonOn);
    if (auto* end = std::get_if<Pool::WaitEnd>(&taken)) {
        if (*end == Pool::WaitEnd::abandoned) return abandoned(request);
        if (*end == Pool::WaitEnd::failed) return transportFailure(request, CURLE_FAILED_INIT, curlText(CURLE_FAILED_INIT, ""));
        return transportFailure(request, CURLE_OPERATION_TIMEDOUT,
                                "Operation timed out after " + std::to_string(timeout.count()) +
                                    " milliseconds waiting for a free connection");
    }
    std::unique_ptr<Slot> slot = std::move(std::get<std::unique_ptr<Slot>>(taken));
    // The slot goes back whatever happens below; its handles keep their connections.
    struct GiveBack {
        Pool& pool;
        std::unique_ptr<Slot>& slot;
        ~GiveBack() { pool.give(std::move(slot)); }
    } giveBack{*pool_, slot};

    // A slot whose handles could not be made tries again each time it is used.
    if (!slot->multi) slot->multi.reset(curl_multi_init());
    if (!slot->easy) slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) return transportFailure(request, CURLE_FAILED_INIT, curlText(CURLE_FAILED_INIT, ""));
    if (isReadable(request.abandonOn)) return abandoned(request);
    CURL* h = slot->easy.get();
    // A reset handle keeps its DNS entries and TLS sessions; the connections are the
    // multi handle's.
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
    if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    if (!options_.trust.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.trust.caFile.c_str());
    if (!options_.trust.caDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, options_.trust.caDir.c_str());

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

    bool gaveUp = false;
    CURLcode code = perform(*slot, request.abandonOn, gaveUp);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not point at this frame's buffers once it is idle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (gaveUp) return abandoned(request);
    if (code != CURLE_OK) return transportFailure(request, code, curlText(code, errorBuffer), status);

    response.status = static_cast<int>(status);
    // HTTP/2 has no reason phrase; use the standard one so the line always reads the same.
    if (response.statusLine.find(' ') == std::string::npos) {
        auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(response.status));
        response.statusLine = std::to_string(response.status);
        if (!reason.empty()) response.statusLine += " " + std::string(reason);
    }
    return response;
}

std::string capitalisedMethod(std::string_view method) {
    std::string out(method);
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    return out;
}

void RequestError::writeJson(JsonWriter& w) const {
    w.beginObject().key("Op").value(op).key("URL").value(url).key("Err");
    err.writeJson(w);
    w.endObject();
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

}  // namespace wendal::http
