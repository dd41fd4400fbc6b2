/*
 * Runs the two content type lookups over tables of inputs, one of file names and one of leading
 * bytes. A mismatch prints the row's input, and the loop goes on with the next row.
 */
#include "http/mime.hpp"

#include <gtest/gtest.h>

namespace wendal::http {
namespace {

using namespace std::literals;

TEST(ContentType, ByExtension) {
    // An empty type means that the extension is not known, as for woff2, whose content the
    // sniffing table below recognises instead. In "static/v1.2/README" the dot belongs to a
    // directory, so it must not count as the start of an extension.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"static/index.js", "text/javascript; charset=utf-8"},
        {"static/a.JS", "text/javascript; charset=utf-8"},
        {"static/css/page.css", "text/css; charset=utf-8"},
        {"static/langs/en.json", "application/json"},
        {"static/templates/a.html", "text/html; charset=utf-8"},
        {"static/img/favicon.svg", "image/svg+xml"},
        {"static/img/background.webp", "image/webp"},
        {"static/lib/fonts/a.woff2", ""},
        {"static/lib/fonts/OFL", ""},
        {"static/v1.2/README", ""},
        {"static/x.unknown", ""},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeByExtension(name), type) << name;
}

TEST(ContentType, Sniffing) {
    // Rows holding a NUL byte need the s suffix: without it the std::string is built from a char
    // pointer and ends at the first NUL. The mp4 row is split after \x18 because a hex escape
    // swallows all hex digits that follow, and the f of ftyp is one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "text/plain; charset=utf-8"},
        {"Copyright 2020 The Albert Sans Project Authors\n", "text/plain; charset=utf-8"},
        {"\n\t <!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"<html>", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"},
        {"<p>x", "text/html; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"  <?xml version", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
        {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        {"\x89PNG\r\n\x1A\n....", "image/png"},
        {"GIF89a", "image/gif"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp41"s, "video/mp4"},
        {"wOF2\x00\x01"s, "font/woff2"},
        {"wOFF", "font/woff"},
        {"\x00\x01\x00\x00"s, "font/ttf"},
        {"PK\x03\x04", "application/zip"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"\x00\x61\x73\x6D"s, "application/wasm"},
        {"text then \x01 binary", "application/octet-stream"},
        {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // only 512 bytes count
    };
    for (const auto& [data, type] : cases) EXPECT_EQ(sniffContentType(data), type) << data;
}

}  // namespace
}  // namespace wendal::http
