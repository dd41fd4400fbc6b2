// The Range header comes straight from the client; the ranges it yields are used to cut
// the file, so they must lie inside it whatever the header says.
#include "http/byte_ranges.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the file size, so that small and empty files are covered too.
    if (size == 0) return 0;
    const std::uint64_t sizes[] = {0, 1, 2, 10, 100, 4096, 1u << 20, UINT64_MAX / 2};
    std::uint64_t fileSize = sizes[data[0] % (sizeof sizes / sizeof sizes[0])];
    std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);

    using Outcome = wendal::http::RangeRequest::Outcome;
    wendal::http::RangeRequest request = wendal::http::parseRangeHeader(header, fileSize);
    check(request.outcome == Outcome::partial || request.ranges.empty() || request.outcome == Outcome::unsatisfiable,
          "only partial answers carry ranges");
    if (request.outcome != Outcome::partial) return 0;
    check(!request.ranges.empty(), "a partial answer has ranges");
    std::uint64_t total = 0;
    for (const auto& range : request.ranges) {
        check(range.length > 0, "ranges are not empty");
        check(range.start < fileSize && range.length <= fileSize - range.start, "ranges lie inside the file");
        total += range.length;
        std::string text = wendal::http::contentRange(range, fileSize);
        check(text.rfind("bytes ", 0) == 0, "Content-Range names the unit");
    }
    check(total <= fileSize, "no more bytes than the file has");
    return 0;
}
