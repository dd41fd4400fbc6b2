// The file handler over a directory on disk, as ENV=dev serves it: modification times,
// conditional requests and names that must not leave the directory.
#include "http/static_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "http/http_date.hpp"
#include "support/test_client.hpp"

namespace wendal::http {
namespace {

namespace fs = std::filesystem;
using testing::hasHeader;
using testing::header;

// The same instant as kModifiedText. Change both together, since the tests compare one with the
// other.
constexpr std::time_t kModified = 1704164645;  // Tue, 02 Jan 2024 03:04:05 GMT
const std::string kModifiedText = "Tue, 02 Jan 2024 03:04:05 GMT";

// One directory and one server are built for the whole suite, while each test gets its own client
// connection. The tests only read the directory, so their order does not matter; a test that
// writes to it would change that.
class DiskFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        root = fs::temp_directory_path() / ("wendal-static-" + std::to_string(::getpid()));
        fs::create_directories(root / "static/js");
        std::ofstream(root / "static/app.js") << "let a = 1;\n";
        std::ofstream(root / "static/js/x.js") << "x";
        // Its permission bits are all cleared next, so that opening it fails for anyone but root.
        std::ofstream(root / "static/secret") << "no";
        ::chmod((root / "static/secret").c_str(), 0);
        ::mkfifo((root / "static/pipe").c_str(), 0644);
        // Access and modification time, both with zero nanoseconds because HTTP dates hold whole
        // seconds. Only app.js gets a fixed time.
        timespec times[2] = {{kModified, 0}, {kModified, 0}};
        ::utimensat(AT_FDCWD, (root / "static/app.js").c_str(), times, 0);
        // Beside the served folder, as the working directory's .env is in development.
        std::ofstream(root / "outside.txt") << "outside";
        fs::create_directories(root / "private");
        std::ofstream(root / "private/key") << "private";
        // A relative target is resolved from the folder that holds the link, not from the working
        // directory. So "../outside.txt" leaves "static" in one step, while a link in "static/js"
        // needs two. "static/js/link-in-parent" ends at "static" itself, which still counts as
        // inside.
        const std::pair<const char*, fs::path> links[] = {
            {"static/link-out-absolute", root / "outside.txt"},
            {"static/link-out-up", "../outside.txt"},
            {"static/js/link-out-up-twice", "../../outside.txt"},
            {"static/link-out-dir", "../private"},
            {"static/link-out-root", ".."},
            {"static/link-out-missing", "../nothing"},
            {"static/link-in", "app.js"},
            {"static/link-in-absolute", root / "static/js/x.js"},
            {"static/link-in-dir", "js"},
            {"static/js/link-in-parent", ".."},
            {"static/link-in-detour", "../static/app.js"},
        };
        // create_symlink takes the target first and stores it as given, without requiring that it
        // exists; link-out-missing depends on this.
        for (const auto& [name, target] : links) fs::create_symlink(target, root / name);

        // Static because the server's detached thread goes on using it after this function
        // returns. The route is added before the server starts, so no request can meet a
        // half-built router.
        static Router router;
        router.handlePrefix("/static/", fileServer(std::make_shared<DiskTree>(root.string(), "static")));
        port = testing::startServer([](const Request& r) { return router.dispatch(r); });
    }
    // remove_all deletes the links themselves and does not follow them.
    static void TearDownTestSuite() { fs::remove_all(root); }

    Response send(std::string_view method, std::string_view target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return client.send(method, target, {}, headers);
    }

    static inline fs::path root;
    static inline std::uint16_t port = 0;
    // Connects when the test object is built, which is after SetUpTestSuite has set port.
    testing::TestClient client{port};
};

TEST_F(DiskFilesTest, ModificationTimeAndConditions) {
    const std::string before = "Mon, 01 Jan 2024 00:00:00 GMT";
    const std::string after = "Wed, 03 Jan 2024 00:00:00 GMT";
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string body;
    };
    // The exact time appears on both sides of the comparison: If-Modified-Since with it gives 304,
    // If-Unmodified-Since with it gives 200. Two cases repeat that instant in the older date forms
    // HTTP still accepts. In the range cases, byte 4 of the content is the "a".
    const std::vector<Case> cases = {
        {"plain", "GET", {}, 200, "let a = 1;\n"},
        {"not modified since", "GET", {{"If-Modified-Since", kModifiedText}}, 304, ""},
        {"not modified, RFC 850 form", "GET", {{"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT"}}, 304, ""},
        {"not modified, asctime form", "HEAD", {{"If-Modified-Since", "Tue Jan  2 03:04:05 2024"}}, 304, ""},
        {"modified since", "GET", {{"If-Modified-Since", before}}, 200, "let a = 1;\n"},
        {"If-Modified-Since only for GET and HEAD", "POST", {{"If-Modified-Since", after}}, 200, "let a = 1;\n"},
        {"unparsable date ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "let a = 1;\n"},
        {"unmodified since", "GET", {{"If-Unmodified-Since", kModifiedText}}, 200, "let a = 1;\n"},
        {"modified after the date", "PUT", {{"If-Unmodified-Since", before}}, 412, ""},
        {"If-Range matches", "GET", {{"Range", "bytes=4-4"}, {"If-Range", kModifiedText}}, 206, "a"},
        {"If-Range outdated", "GET", {{"Range", "bytes=4-4"}, {"If-Range", before}}, 200, "let a = 1;\n"},
        {"If-Range with an entity tag", "GET", {{"Range", "bytes=4-4"}, {"If-Range", "\"x\""}}, 200, "let a = 1;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = send(c.method, "/static/app.js", c.headers);
        EXPECT_EQ(r.result_int(), c.status);
        // Expected of 304 and 412 as well, where serveFile sets it apart from the normal path.
        EXPECT_EQ(header(r, "Last-Modified"), kModifiedText);
        EXPECT_EQ(header(r, "Service-Worker-Allowed"), "/");
        if (c.method != "HEAD") EXPECT_EQ(r.body(), c.body);
        // hasHeader is needed here because header gives "" both for an absent header and for an
        // empty one.
        if (c.status == 304) EXPECT_FALSE(hasHeader(r, "Content-Type"));
    }
}

// "static" has no index.html, so its address answers with a listing.
TEST_F(DiskFilesTest, DirectoriesAndFailures) {
    Response listing = send("GET", "/static/");
    EXPECT_EQ(listing.result_int(), 200u);
    // The two links are matched as one string, which also checks that they are adjacent and in
    // order, and that only the directory gets a "/".
    EXPECT_NE(listing.body().find("<a href=\"app.js\">app.js</a>\n<a href=\"js/\">js/</a>\n"), std::string::npos)
        << listing.body();
    EXPECT_EQ(header(send("GET", "/static/js"), "Location"), "js/");
    EXPECT_EQ(send("GET", "/static/nope.js").result_int(), 404u);
    // A name below a regular file counts as missing, not as a server error.
    EXPECT_EQ(send("GET", "/static/app.js/x").result_int(), 404u);
    // A FIFO is no file to serve, and opening it must not wait for a writer.
    EXPECT_EQ(send("GET", "/static/pipe").result_int(), 404u);
    // Root may read a file whatever its permission bits say, so the 403 can only be seen as
    // another user.
    if (::geteuid() != 0) {
        Response forbidden = send("GET", "/static/secret");
        EXPECT_EQ(forbidden.result_int(), 403u);
        EXPECT_EQ(forbidden.body(), "403 Forbidden\n");
    }
}

// Links are followed only as far as the served folder reaches; one that leads out of it
// is answered like a missing file.
TEST_F(DiskFilesTest, LinksStayInsideTheFolder) {
    struct Case {
        const char* target;
        unsigned status;
        std::string body;
    };
    // Comparing the body as well as the status shows that a link leading out looks just like a
    // name that does not exist, and that nothing of its target is sent.
    const std::string missing = "404 page not found\n";
    // What counts is where a name ends, not the way there: link-out-root leads out and is refused
    // by itself, yet link-out-root/static/app.js comes back into the folder and is served.
    const Case cases[] = {
        {"/static/link-out-absolute", 404, missing},
        {"/static/link-out-up", 404, missing},
        {"/static/js/link-out-up-twice", 404, missing},
        {"/static/link-out-dir", 404, missing},
        {"/static/link-out-dir/", 404, missing},
        {"/static/link-out-dir/key", 404, missing},
        {"/static/link-out-root/", 404, missing},
        {"/static/link-out-root/outside.txt", 404, missing},
        {"/static/link-out-missing", 404, missing},
        {"/static/link-in", 200, "let a = 1;\n"},
        {"/static/link-in-absolute", 200, "x"},
        {"/static/link-in-dir/x.js", 200, "x"},
        {"/static/js/link-in-parent/app.js", 200, "let a = 1;\n"},
        {"/static/link-out-root/static/app.js", 200, "let a = 1;\n"},  // back inside
        {"/static/link-in-detour", 200, "let a = 1;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = send("GET", c.target);
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_EQ(r.body(), c.body);
        EXPECT_EQ(header(r, "Service-Worker-Allowed"), "/");
    }
    Response listing = send("GET", "/static/link-in-dir/");
    EXPECT_EQ(listing.result_int(), 200u);
    EXPECT_NE(listing.body().find("<a href=\"x.js\">x.js</a>"), std::string::npos) << listing.body();

    // Asked directly, because over HTTP serve opens the name first and answers 404 before list is
    // ever called. This is the check that list refuses such a link by itself.
    DiskTree tree(root.string(), "static");
    Result<std::vector<DirEntry>> outside = tree.list("static/link-out-dir");
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(fileErrorKind(outside.error()), FileErrorKind::notFound);
    EXPECT_TRUE(tree.list("static/link-in-dir").ok());
}

TEST(DiskTree, RefusesNamesThatLeaveTheDirectory) {
    DiskTree tree(fs::temp_directory_path().string());
    // Covers a climb at the start and in the middle, an absolute path, an empty segment, an empty
    // name and a "." segment. The last one is given its length, since a plain literal would end at
    // the zero byte and become "a".
    const std::vector<std::string> names = {"../etc/passwd", "/etc/passwd", "a/../../x", "a//b",
                                            "",              "a/./b",       std::string("a\0b", 3)};
    for (const std::string& name : names) {
        Result<TreeEntry> entry = tree.open(name);
        ASSERT_FALSE(entry.ok()) << name;
        // A refused name gives the same error as a missing one, so the handler answers both with
        // 404.
        EXPECT_EQ(fileErrorKind(entry.error()), FileErrorKind::notFound) << name;
        EXPECT_FALSE(tree.list(name).ok()) << name;
    }
    // "." alone names the top of the tree, although "a/./b" is refused. In the next name the dots
    // are only part of longer segments, so it is valid.
    EXPECT_TRUE(isValidTreeName("."));
    EXPECT_TRUE(isValidTreeName("static/a..b/.c"));
}

// ENV=dev: the working directory's files first, the build's copies from the program.
TEST_F(DiskFilesTest, MissingEntriesComeFromTheFallback) {
    // Three situations: app.js is in both places with different content, lib only here, and
    // link-out-up is on disk as a link that leads out.
    const EmbeddedFile files[] = {{"static", true, {}},
                                  {"static/app.js", false, "embedded"},
                                  {"static/lib", true, {}},
                                  {"static/lib/alpine.js", false, "copy"},
                                  {"static/link-out-up", false, "embedded link"}};
    DiskTree tree(root.string(), "static", std::make_shared<EmbeddedTree>(files));
    // The disk wins for app.js, as its content shows. The link leading out counts as missing on
    // disk, so the embedded copy answers.
    const std::pair<const char*, const char*> found[] = {{"static/app.js", "let a = 1;\n"},
                                                         {"static/lib/alpine.js", "copy"},
                                                         {"static/link-out-up", "embedded link"}};
    for (const auto& [name, content] : found) {
        Result<TreeEntry> entry = tree.open(name);
        ASSERT_TRUE(entry.ok()) << name;
        EXPECT_EQ(entry->content, content) << name;
    }
    ASSERT_FALSE(tree.open("static/none").ok());
    EXPECT_EQ(fileErrorKind(tree.open("static/none").error()), FileErrorKind::notFound);

    Result<std::vector<DirEntry>> lib = tree.list("static/lib");
    ASSERT_TRUE(lib.ok());
    ASSERT_EQ(lib->size(), 1u);
    EXPECT_EQ((*lib)[0].name, "alpine.js");
    // This directory exists in both places, so the listing is a merge: app.js once although both
    // have it, lib from the fallback, js from the disk. Names are counted rather than indexed
    // because the fixture's links are listed too.
    Result<std::vector<DirEntry>> top = tree.list("static");
    ASSERT_TRUE(top.ok());
    std::vector<std::string> names;
    for (const DirEntry& entry : *top) names.push_back(entry.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), "app.js"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "lib"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "js"), 1);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(HttpDate, FormatsAndParses) {
    EXPECT_EQ(formatHttpDate(kModified), kModifiedText);
    // The optional is compared directly with the value; an empty one would be unequal and fail the
    // test.
    EXPECT_EQ(parseHttpDate(kModifiedText), kModified);
    // The empty string matters most: headerValue gives it for an absent header, so it must not
    // parse. The others lack the zone, carry extra text or use another format.
    for (const char* bad : {"", "Tue, 02 Jan 2024 03:04:05", "Tue, 02 Jan 2024 03:04:05 GMT trailing", "2024-01-02"})
        EXPECT_FALSE(parseHttpDate(bad)) << bad;
}

TEST(HtmlEscape, SpecialCharacters) {
    // All five special characters in one input. The single "&amp;" shows that the entities put in
    // are not escaped in turn.
    EXPECT_EQ(htmlEscape("a&b<c>\"d'e"), "a&amp;b&lt;c&gt;&#34;d&#39;e");
}

}  // namespace
}  // namespace wendal::http
