// A JSON value checked against a schema of the OpenAPI 3.0 subset the service's document
// uses: type, nullable, enum, required, properties, additionalProperties (false), items,
// minimum, maximum and $ref into the document.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trivex::station::test {

// Every way `value` breaks `schema`, each with its JSON pointer ("/dispensers/0/state: ...");
// empty when it fits. `document` is where $refs are looked up.
std::vector<std::string> SchemaErrors(const nlohmann::json& value, const nlohmann::json& schema,
                                      const nlohmann::json& document);

// The schema of an operation's answer with that status and content type, $refs resolved;
// null when the document has none.
nlohmann::json AnswerSchema(const nlohmann::json& document, const std::string& path,
                            const std::string& method, int status, const std::string& contentType);

}  // namespace trivex::station::test
