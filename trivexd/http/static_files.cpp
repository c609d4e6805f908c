/*
 * Turns a request path into a whole file held in memory, or into the one 404 that stands for every
 * refusal. The path is first checked as text, segment by segment, then joined to the root and
 * resolved on disk, and the resolved place is compared with the root again, since links are seen
 * only there. That comparison relies on the constructor having resolved the root beforehand.
 */
#include "trivexd/http/static_files.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "trivexd/http/problem.h"

namespace trivex::station::http {

namespace {

// 16 MiB, 16,777,216 bytes; a file of exactly that size is still served. The bound matters because
// Serve holds the whole body in memory.
constexpr std::uintmax_t kLargestFile = std::uintmax_t{16} * 1024 * 1024;

Response NotFound() { return ProblemResponse(404, "Not Found", "there is no such page or file"); }

// The path's segments when every one is a plain name: no empty, ".", ".." or hidden
// segment, no backslash or NUL.
bool PlainSegments(std::string_view path, std::filesystem::path& relative) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    path.remove_prefix(1);
    if (path.empty()) {
        relative = "index.html";
        return true;
    }
    // "/js/app.js" goes round twice: "js" is appended and cut off with its slash, then "app.js"
    // has no slash after it and ends the loop.
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        // The leading-dot test covers ".", ".." and hidden names at once; "a//b" fails on its
        // empty middle segment. The view is given its length, 2, because a plain C string would
        // end at the NUL.
        if (segment.empty() || segment.front() == '.' ||
            segment.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
            return false;
        }
        relative /= std::string(segment);
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
        if (path.empty()) {  // a trailing slash names a folder: no listing
            return false;
        }
    }
    return true;
}

}  // namespace

StaticFiles::StaticFiles(const std::filesystem::path& root) {
    if (!root.empty()) {
        std::error_code error;
        root_ = std::filesystem::canonical(root, error);
        if (error) {
            root_ = std::filesystem::absolute(root).lexically_normal();
        }
    }
}

const char* StaticFiles::ContentType(const std::filesystem::path& file) {
    static constexpr std::array<std::pair<std::string_view, const char*>, 14> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".webmanifest", "application/manifest+json"},
    }};
    // Only the last suffix counts, so "app.js.map" is JSON. The match is exact: ".HTML" falls
    // through to the octet-stream default.
    const std::string extension = file.extension().string();
    for (const auto& [suffix, type] : kTypes) {
        if (extension == suffix) {
            return type;
        }
    }
    return "application/octet-stream";
}

Response StaticFiles::Serve(const std::string& path) const {
    std::filesystem::path relative;
    if (root_.empty() || !PlainSegments(path, relative)) {
        return NotFound();
    }
    std::error_code error;
    // Resolving needs the file to exist, so a missing one ends here.
    const std::filesystem::path file = std::filesystem::canonical(root_ / relative, error);
    if (error) {
        return NotFound();
    }
    // A symbolic link inside the folder may point out of it: the resolved file must still be
    // inside.
    const auto [rootEnd, fileAt] =
        std::mismatch(root_.begin(), root_.end(), file.begin(), file.end());
    // Paths are compared by element, not by character: with root /srv/www, the file /srv/www2/a
    // differs at "www2", where a string prefix would match. A file path used up along with the
    // root's is the root itself.
    if (rootEnd != root_.end() || fileAt == file.end()) {
        return NotFound();
    }
    if (!std::filesystem::is_regular_file(file, error) || error) {
        return NotFound();
    }
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size > kLargestFile) {
        return NotFound();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return NotFound();
    }
    Response response;
    response.Body.resize(static_cast<std::size_t>(size));
    in.read(response.Body.data(), static_cast<std::streamsize>(size));
    // The file may have shrunk since its size was taken; the body keeps only the bytes really
    // read.
    response.Body.resize(static_cast<std::size_t>(in.gcount()));
    response.Status = 200;
    response.Headers.emplace_back("Content-Type", ContentType(file));
    return response;
}

}  // namespace trivex::station::http
