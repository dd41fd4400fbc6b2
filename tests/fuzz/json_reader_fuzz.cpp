// Request bodies come straight from API clients. Besides not crashing, reading must
// leave a record that survives its own JSON form unchanged, whatever the read reported,
// and errors must carry what an API needs to report them.
#include "base/json_reader.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "database/records.hpp"

namespace {

using namespace wendal;

// The records of the system have no list member; this one has every member type.
struct TaggedRecord {
    struct Field {
        std::string_view jsonKey;
    };

    std::string name;
    std::vector<std::string> tags;
    int64_t count = 0;
    uint16_t port = 0;
    bool enabled = false;

    static constexpr std::string_view recordName = "TaggedRecord";

    template <class Self, class Visit>
    static void forEachField(Self& r, Visit&& visit) {
        visit(Field{"name"}, r.name);
        visit(Field{"tags"}, r.tags);
        visit(Field{"count"}, r.count);
        visit(Field{"port"}, r.port);
        visit(Field{"enabled"}, r.enabled);
    }

    bool operator==(const TaggedRecord&) const = default;
};

// NDEBUG is set in this build, so assert would check nothing.
void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void checkError(const Error& error, std::string_view body) {
    check(!error.message.empty(), "an error has a message");
    const auto size = static_cast<int64_t>(body.size());
    if (const auto* syntax = error.as<JsonSyntaxError>()) {
        check(syntax->msg == error.message, "a syntax error's message is its detail's");
        check(syntax->offset >= 0 && syntax->offset <= size, "a syntax error's offset lies within the body");
    }
    if (const auto* type = error.as<JsonTypeError>()) {
        check(type->message() == error.message, "a type error's message is its detail's");
        check(type->offset >= 0 && type->offset <= size, "a type error's offset lies within the body");
        check(!type->value.empty() && !type->type.empty(), "a type error names what was found and expected");
    }
}

template <class Record>
void readAndRoundTrip(std::string_view body) {
    Record record;
    if (const Status status = readJson(body, record); !status) checkError(status.error(), body);

    // Also after a failed read: the members filled in by then hold values the writer
    // must be able to express.
    const std::string json = toJson(record);
    Record again;
    const Status reread = readJson(json, again);
    if (!reread) std::fprintf(stderr, "rereading %s failed: %s\n", json.c_str(), reread.error().message.c_str());
    check(reread.ok(), "a written record reads back");
    check(again == record, "a written record reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    readAndRoundTrip<WendalServer>(body);
    readAndRoundTrip<Client>(body);
    readAndRoundTrip<TaggedRecord>(body);
    return 0;
}
