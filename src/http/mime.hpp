#pragma once
// Content types of served files: by the name's extension, else by sniffing the content
// as the WHATWG MIME Sniffing Standard describes for a resource of unknown type.
#include <string>
#include <string_view>

namespace wendal::http {

// The type for the extension of the last segment of name ("" when none is known).
// Extensions are compared without regard to case.
std::string_view contentTypeByExtension(std::string_view name);

// Looks at no more than the first 512 bytes; "application/octet-stream" when nothing fits.
std::string_view sniffContentType(std::string_view data);

}  // namespace wendal::http
