/*
 * Sends requests straight to the API handler, without a socket, and holds each answer against the
 * OpenAPI document. Call builds the request, passes it to Handle and gives the answer to
 * ExpectFitsDocument, which finds the path template, then the schema for that method, status and
 * content type, and then checks a JSON body against it. A mismatch is recorded as a test failure
 * while Call still returns the response, so a test's own expectations run as well.
 */
#include "tests/trivexd/http/api_fixture.h"

#include "tests/trivexd/http/schema_check.h"
#include "trivexd/http/openapi.h"

namespace trivex::station::test {

namespace {

// Starts at 1 to skip the leading slash. "/api/v1" gives "api" and "v1", while "/api/" gives "api"
// and an empty part, so a trailing slash makes a path of another length.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

}  // namespace

nlohmann::json Document() { return nlohmann::json::parse(http::OpenApiDocument()); }

std::string DocumentPath(const nlohmann::json& document, const std::string& path) {
    const auto segments = Split(path);
    for (const auto& [name, item] : document.at("paths").items()) {
        const auto parts = Split(name);
        if (parts.size() != segments.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < parts.size() && same; ++i) {
            // A parameter takes any text but an empty one, so "/api/v1/sales/abc" falls under
            // "/api/v1/sales/{id}" and its 400 is checked as an answer of that route.
            same = parts[i].front() == '{' ? !segments[i].empty() : parts[i] == segments[i];
        }
        if (same) {
            return name;
        }
    }
    return {};
}

void ExpectFitsDocument(const nlohmann::json& document, const http::Request& request,
                        const http::Response& response, const std::filesystem::path& webRoot) {
    const auto type = http::FindHeader(response.Headers, "Content-Type");
    ASSERT_TRUE(type.has_value()) << request.Method << ' ' << request.Path;
    const std::string path = DocumentPath(document, request.Path);
    if (path.empty()) {
        // Outside the document: a file of the dashboard's folder, or a problem. A page
        // answered here that is no such file is an undocumented route.
        if (response.Status == 200) {
            std::error_code error;
            // The leading slash is cut because joining an absolute path with / would discard
            // webRoot.
            const auto file =
                webRoot / (request.Path == "/" ? "index.html" : request.Path.substr(1));
            EXPECT_TRUE(!webRoot.empty() && std::filesystem::is_regular_file(file, error))
                << request.Method << ' ' << request.Path
                << " answers 200 but is neither in the API document nor a dashboard file";
        } else {
            EXPECT_EQ(*type, "application/problem+json") << request.Method << ' ' << request.Path;
        }
        return;
    }
    std::string method = request.Method;
    // The document's method keys are in lower case. The shift is right for the letters A to Z
    // only, so tests give methods in upper case.
    for (char& c : method) {
        c = static_cast<char>(c - 'A' + 'a');
    }
    std::string contentType(*type);
    // Parameters such as "; charset=utf-8" are cut off, since the schema is looked up by the bare
    // media type.
    contentType = contentType.substr(0, contentType.find(';'));
    if (response.Status == 405) {
        // The method is not one of the path's: look at one that is.
        method = document["paths"][path].contains("get")    ? "get"
                 : document["paths"][path].contains("post") ? "post"
                                                            : "put";
    }
    const nlohmann::json schema =
        AnswerSchema(document, path, method, response.Status, contentType);
    ASSERT_FALSE(schema.is_null())
        << "the document has no " << response.Status << ' ' << contentType << " answer for "
        << request.Method << ' ' << path;
    // For other types, such as the metrics text or the event stream, only the presence of a
    // documented answer is checked.
    if (contentType == "application/json" || contentType == "application/problem+json") {
        const auto body = nlohmann::json::parse(response.Content());
        const auto errors = SchemaErrors(body, schema, document);
        EXPECT_TRUE(errors.empty())
            << request.Method << ' ' << request.Path << " " << response.Status << ": "
            << ::testing::PrintToString(errors) << "\n"
            << response.Content();
    }
}

http::Response ApiTest::Call(const std::string& method, const std::string& path,
                             const std::string& body, http::HeaderList headers, bool token) {
    http::Request request;
    request.Method = method;
    const std::size_t question = path.find('?');
    request.Path = path.substr(0, question);
    if (question != std::string::npos) {
        std::string query = path.substr(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string pair = query.substr(0, amp);
            const std::size_t eq = pair.find('=');
            // Repeated names are kept in order, so "after=1&after=2" reaches the API as two
            // entries. Values are not percent-decoded, and "limit=" gives an empty value.
            request.Query.emplace_back(pair.substr(0, eq),
                                       eq == std::string::npos ? "" : pair.substr(eq + 1));
            query = amp == std::string::npos ? "" : query.substr(amp + 1);
        }
    }
    // With token false the headers go as given, which lets a test send a wrong Authorization
    // header or none.
    if (token) {
        headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    }
    request.Headers = std::move(headers);
    request.Body = body;
    http::Response response = api_.Handle(request);
    ExpectFitsDocument(document_, request, response, options_.WebRoot);
    return response;
}

nlohmann::json ApiTest::Json(const http::Response& response) {
    return nlohmann::json::parse(response.Content());
}

}  // namespace trivex::station::test
