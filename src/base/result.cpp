/*
 * Leaves an error's JSON to its detail through a virtual call, or writes an empty object.
 */
#include "base/result.hpp"

#include "base/json_writer.hpp"

namespace wendal {

void ErrorDetail::writeJson(JsonWriter& w) const { w.beginObject().endObject(); }

void Error::writeJson(JsonWriter& w) const {
    if (detail) {
        detail->writeJson(w);
        return;
    }
    w.beginObject().endObject();
}

}  // namespace wendal
