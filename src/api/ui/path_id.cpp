/*
 * Parses path ids with parseInt64 and wraps a failure in a NumError that keeps the offending text.
 */
#include "api/ui/path_id.hpp"

#include <memory>

#include "base/json_writer.hpp"
#include "base/parse_int.hpp"

namespace wendal::apiui {

void NumError::writeJson(JsonWriter& w) const {
    w.beginObject().key("Func").value(func).key("Num").value(num);
    // Always an empty object; the reason stands only in the error's message.
    w.key("Err").beginObject().endObject();
    w.endObject();
}

Result<int64_t> parseId(std::string_view text) {
    Result<int64_t> id = parseInt64(text);
    if (id) return id;
    auto detail = std::make_shared<NumError>();
    detail->num = std::string(text);
    return Error("strconv.Atoi: parsing \"" + detail->num + "\": " + id.error().message, detail);
}

}  // namespace wendal::apiui
