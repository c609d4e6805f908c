// Api::Handle over a MemoryStation, with every answer checked against the OpenAPI document.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/trivexd/http/memory_station.h"
#include "trivexd/http/api.h"
#include "trivexd/http/message.h"

namespace trivex::station::test {

inline constexpr const char* kToken = "test-token-0123456789abcdef";

// The document's path template a request path falls under ("/api/v1/sales/{id}"), or "".
std::string DocumentPath(const nlohmann::json& document, const std::string& path);

// Fails the test when a JSON or problem answer does not fit what the document says of that
// route and status (or the document has no such answer).
// Outside the document's paths only the files of `webRoot` may answer 200.
void ExpectFitsDocument(const nlohmann::json& document, const http::Request& request,
                        const http::Response& response, const std::filesystem::path& webRoot);

nlohmann::json Document();

class ApiTest : public ::testing::Test {
protected:
    http::Response Call(const std::string& method, const std::string& path,
                        const std::string& body = {}, http::HeaderList headers = {},
                        bool token = true);
    static nlohmann::json Json(const http::Response& response);

    static http::ServerOptions TestOptions() {
        http::ServerOptions options;
        options.Token = kToken;
        return options;
    }

    MemoryStation station_;
    http::ServerOptions options_ = TestOptions();
    http::Api api_{station_, options_};
    nlohmann::json document_ = Document();
};

}  // namespace trivex::station::test
