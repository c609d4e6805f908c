// A JSON value checked against a schema as OpenAPI 3.0.3 reads it, for the keywords the
// service's document uses: type, nullable (null fits only where an enum lists it too), enum,
// required, properties, additionalProperties (false or a schema), items, minimum, maximum,
// minLength, maxLength, maxProperties and $ref into the document (its siblings ignored).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trivex::station::test {

// Open: as OpenAPI reads the schema (properties not listed are allowed unless
// additionalProperties is false). Closed: every object schema that lists its properties
// takes no others unless it says so, the way the tests hold every field the service sends
// to the document.
enum class SchemaMode { Open, Closed };

// Every way `value` breaks `schema`, each with its JSON pointer ("/dispensers/0/state: ...");
// empty when it fits. `document` is where $refs are looked up.
std::vector<std::string> SchemaErrors(const nlohmann::json& value, const nlohmann::json& schema,
                                      const nlohmann::json& document,
                                      SchemaMode mode = SchemaMode::Closed);

// The schema of an operation's answer with that status and content type, $refs resolved;
// null when the document has none.
nlohmann::json AnswerSchema(const nlohmann::json& document, const std::string& path,
                            const std::string& method, int status, const std::string& contentType);

}  // namespace trivex::station::test
