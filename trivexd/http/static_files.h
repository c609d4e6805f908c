// The dashboard's files from one folder: GET and HEAD only, index.html at /, no listing, no
// hidden files, nothing outside the folder (no "..", no symbolic link leading out).
#pragma once

#include <filesystem>

#include "trivexd/http/message.h"

namespace trivex::station::http {

class StaticFiles {
public:
    // An empty root serves nothing (every path is 404).
    explicit StaticFiles(const std::filesystem::path& root);

    // The file for a request path as 200 with its content type, or a 404 problem.
    [[nodiscard]] Response Serve(const std::string& path) const;

    // The content type for a file name ("app.js" -> "text/javascript; charset=utf-8").
    static const char* ContentType(const std::filesystem::path& file);

private:
    std::filesystem::path root_;  // canonical, or empty
};

}  // namespace trivex::station::http
