// The dashboard's files: what is served, with which type, and what never is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/trivexd/http/api_fixture.h"

namespace trivex::station::test {
namespace {

// Each test gets its own temporary tree: a served folder `web`, and beside it `secret.txt`, which
// must stay out of reach. Requests go through Get straight into the Api handler, without a socket,
// so a test only compares the returned status, headers and body with what SetUp wrote.
class StaticFilesTest : public ApiTest {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "trivexd-web-XXXXXX").string();
        // mkdtemp replaces the X's inside `pattern` itself, so the string has to be writable and
        // holds the real folder name only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
        root_ = top_ / "web";
        std::filesystem::create_directories(root_ / "js");
        std::filesystem::create_directories(root_ / ".git");
        Write(root_ / "index.html", "<!doctype html><title>station</title>");
        Write(root_ / "js" / "app.js", "console.log(1);");
        Write(root_ / "style.css", "body{}");
        Write(root_ / "data.bin", "\x01\x02");
        Write(root_ / ".git" / "config", "secret");
        Write(top_ / "secret.txt", "outside");
        // Two links that differ only in where they lead: this one leaves the web folder and must
        // give 404, while `inside.css` stays within it and is served.
        std::filesystem::create_symlink(top_ / "secret.txt", root_ / "escape.txt");
        std::filesystem::create_symlink(root_ / "style.css", root_ / "inside.css");
        options_.WebRoot = root_;
    }
    void TearDown() override { std::filesystem::remove_all(top_); }

    static void Write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    http::Response Get(const std::string& method, const std::string& path) {
        // The Api is built anew for each request, so a test may change `options_` first and the
        // next Get sees it. The last three request fields stay empty, so no token is sent.
        http::Api api(station_, options_);
        return api.Handle({method, path, {}, {}, {}});
    }

    std::filesystem::path top_;
    std::filesystem::path root_;
};

TEST_F(StaticFilesTest, FilesAreServedWithTheirTypesWithoutAToken) {
    struct FileCase {
        std::string Path, Type, Body;
    };
    const std::vector<FileCase> cases{
        {"/", "text/html; charset=utf-8", "<!doctype html><title>station</title>"},
        {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>station</title>"},
        {"/js/app.js", "text/javascript; charset=utf-8", "console.log(1);"},
        {"/style.css", "text/css; charset=utf-8", "body{}"},
        {"/inside.css", "text/css; charset=utf-8", "body{}"},
        {"/data.bin", "application/octet-stream", "\x01\x02"},
    };
    // A status other than 200 ends the test at once, as the header and body checks would mean
    // nothing then. A missing header becomes "" and shows up as a mismatch.
    for (const auto& c : cases) {
        const auto response = Get("GET", c.Path);
        ASSERT_EQ(response.Status, 200) << c.Path;
        EXPECT_EQ(http::FindHeader(response.Headers, "Content-Type").value_or(""), c.Type);
        EXPECT_EQ(response.Body, c.Body);
        EXPECT_EQ(http::FindHeader(response.Headers, "X-Content-Type-Options").value_or(""),
                  "nosniff");
    }
    EXPECT_EQ(Get("HEAD", "/").Status, 200);
}

TEST_F(StaticFilesTest, NothingOutsideTheFolderHiddenOrAListing) {
    // The targets of the climbing paths do exist, so their 404 is a refusal and not a missing
    // file. Odd spellings of served files, such as `//index.html`, are refused rather than tidied
    // up. The length 15 (11 + 1 + 3) keeps the NUL and `.js` in the string; without it the path
    // would end as `/index.html`, which is served.
    for (const std::string& path : std::vector<std::string>{
             "/../secret.txt", "/js/../../secret.txt", "/..", "/./index.html", "/escape.txt",
             "/.git/config", "/js", "/js/", "//index.html", "/js//app.js", "/missing.html",
             R"(/js\..\..\secret.txt)", std::string("/index.html\0.js", 15), "index.html", ""}) {
        const auto response = Get("GET", path);
        EXPECT_EQ(response.Status, 404) << path;
        EXPECT_EQ(response.Body.find("outside"), std::string::npos);
        // This is the content of `.git/config` and also part of some requested paths, so a 404
        // body that repeats the path fails too.
        EXPECT_EQ(response.Body.find("secret"), std::string::npos);
    }
}

TEST_F(StaticFilesTest, OnlyGetAndHead) {
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
        const auto response = Get(method, "/index.html");
        EXPECT_EQ(response.Status, 405) << method;
        EXPECT_EQ(http::FindHeader(response.Headers, "Allow").value_or(""), "GET, HEAD");
    }
}

TEST_F(StaticFilesTest, NoFolderServesNothing) {
    // An empty path means no web folder; even `/` then gives 404.
    options_.WebRoot.clear();
    EXPECT_EQ(Get("GET", "/").Status, 404);
    EXPECT_EQ(Get("GET", "/index.html").Status, 404);
}

}  // namespace
}  // namespace trivex::station::test
