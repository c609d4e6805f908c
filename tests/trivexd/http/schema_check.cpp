/*
 * Walks a JSON value and its schema side by side and gathers a message for each mismatch, instead
 * of stopping at the first. Check follows a $ref before it looks at a node, settles null and the
 * type, then applies the keywords for that kind of value and calls itself for properties and array
 * items. The document, the mode and the error list are passed down unchanged, and the path grows
 * by one step per level. AnswerSchema finds in the document the schema that a given answer can be
 * checked against.
 */
#include "tests/trivexd/http/schema_check.h"

#include <algorithm>

namespace trivex::station::test {

namespace {

// Follows a chain of $refs: "#/components/schemas/Kind" loses its # and is looked up as a JSON
// pointer, and a pointer that leads nowhere throws. The limit of 16 hops ends a chain that refers
// back to itself. The result is a reference into node or document, so both must outlive it.
const nlohmann::json& Resolve(const nlohmann::json& node, const nlohmann::json& document) {
    const nlohmann::json* at = &node;
    for (int hops = 0; at->is_object() && at->contains("$ref") && hops < 16; ++hops) {
        const std::string ref = (*at)["$ref"].get<std::string>();
        at = &document.at(nlohmann::json::json_pointer(ref.substr(1)));
    }
    return *at;
}

bool HasType(const nlohmann::json& value, const std::string& type) {
    if (type == "object") {
        return value.is_object();
    }
    if (type == "array") {
        return value.is_array();
    }
    if (type == "string") {
        return value.is_string();
    }
    if (type == "boolean") {
        return value.is_boolean();
    }
    // Goes by how the number is stored: 5 fits, while 5.0 is parsed as floating point and does
    // not.
    if (type == "integer") {
        return value.is_number_integer();
    }
    if (type == "number") {
        return value.is_number();
    }
    return false;
}

// OpenAPI 3.0.3: `nullable: true` lets null through the type, but not through an enum that
// does not list null; without a type (and with no enum) null fits as any value does. Siblings
// of a $ref are ignored, as the $ref object stands for the schema it names.
bool NullAllowed(const nlohmann::json& schema) {
    if (schema.contains("enum")) {
        const auto& options = schema["enum"];
        const bool listed =
            std::any_of(options.begin(), options.end(),
                        [](const nlohmann::json& option) { return option.is_null(); });
        if (!listed) {
            return false;
        }
    }
    // An enum that lists null is not enough by itself: with a type beside it, nullable must be
    // true as well. Type string with the enum ["report", null] and no nullable still refuses null.
    return !schema.contains("type") || schema.value("nullable", false);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), since the length limits are
// in characters. "abé" is four bytes, the last of them a continuation, so it counts as 3.
std::size_t CodePoints(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

void Check(const nlohmann::json& value, const nlohmann::json& schemaNode,
           const nlohmann::json& document, const std::string& where, SchemaMode mode,
           std::vector<std::string>& errors) {
    const nlohmann::json& schema = Resolve(schemaNode, document);
    if (value.is_null()) {
        if (!NullAllowed(schema)) {
            errors.push_back(
                where + ": null where the schema allows no null" +
                (schema.value("nullable", false) ? " (its enum does not list null)" : ""));
        }
        return;
    }
    if (schema.contains("type") && !HasType(value, schema["type"].get<std::string>())) {
        errors.push_back(where + ": " + std::string(value.type_name()) + " where " +
                         schema["type"].get<std::string>() + " is expected");
        // With the wrong type the other keywords would only add noise about the same mistake.
        return;
    }
    if (schema.contains("enum")) {
        bool listed = false;
        for (const auto& option : schema["enum"]) {
            listed = listed || option == value;
        }
        if (!listed) {
            errors.push_back(where + ": " + value.dump() + " is not one of " +
                             schema["enum"].dump());
        }
    }
    if (value.is_string()) {
        const std::size_t length = CodePoints(value.get<std::string>());
        if (schema.contains("minLength") && length < schema["minLength"].get<std::size_t>()) {
            errors.push_back(where + ": shorter than minLength");
        }
        if (schema.contains("maxLength") && length > schema["maxLength"].get<std::size_t>()) {
            errors.push_back(where + ": longer than maxLength");
        }
    }
    if (value.is_number()) {
        if (schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>()) {
            errors.push_back(where + ": below the minimum");
        }
        if (schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>()) {
            errors.push_back(where + ": above the maximum");
        }
    }
    if (value.is_object()) {
        if (schema.contains("maxProperties") &&
            value.size() > schema["maxProperties"].get<std::size_t>()) {
            errors.push_back(where + ": more properties than maxProperties");
        }
        // Closed: a schema that lists its properties and says nothing of others takes no
        // others, so that every field an answer carries is documented.
        const bool closed = schema.contains("additionalProperties")
                                ? schema["additionalProperties"] == false
                                : mode == SchemaMode::Closed && schema.contains("properties");
        // The empty default lets the loop run when the schema requires nothing. A property that is
        // present but null passes here; its own schema decides about the null below.
        for (const auto& name : schema.value("required", nlohmann::json::array())) {
            if (!value.contains(name.get<std::string>())) {
                errors.push_back(where + ": required " + name.get<std::string>() + " is missing");
            }
        }
        const nlohmann::json properties = schema.value("properties", nlohmann::json::object());
        // A listed property is checked against its own schema, any other against
        // additionalProperties when that is a schema. What remains is an error only if the object
        // is closed, so additionalProperties: true lets it through in both modes.
        for (const auto& [name, member] : value.items()) {
            if (properties.contains(name)) {
                std::string inner = where;
                inner += "/";
                inner += name;
                Check(member, properties[name], document, inner, mode, errors);
            } else if (schema.contains("additionalProperties") &&
                       schema["additionalProperties"].is_object()) {
                std::string inner = where;
                inner += "/";
                inner += name;
                Check(member, schema["additionalProperties"], document, inner, mode, errors);
            } else if (closed) {
                std::string error = where;
                error += ": ";
                error += name;
                error += " is not a property of the schema";
                errors.push_back(std::move(error));
            }
        }
    }
    if (value.is_array() && schema.contains("items")) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            Check(value[i], schema["items"], document, where + "/" + std::to_string(i), mode,
                  errors);
        }
    }
}

}  // namespace

std::vector<std::string> SchemaErrors(const nlohmann::json& value, const nlohmann::json& schema,
                                      const nlohmann::json& document, SchemaMode mode) {
    // The path starts empty, so an error at the root begins with ": " and one in a member with
    // "/name: ".
    std::vector<std::string> errors;
    Check(value, schema, document, "", mode, errors);
    return errors;
}

// The path and method must be spelled as the document's keys are, and the status must have an
// entry of its own: a "default" response is not consulted. Only a $ref at the top of the schema is
// followed, so checking against the result still needs the document for the inner ones. Test the
// result for null first: a string or number would fit a null schema, as no keyword is found in it.
nlohmann::json AnswerSchema(const nlohmann::json& document, const std::string& path,
                            const std::string& method, int status, const std::string& contentType) {
    const auto& paths = document.at("paths");
    if (!paths.contains(path) || !paths[path].contains(method)) {
        return nullptr;
    }
    const auto& responses = paths[path][method].at("responses");
    const std::string code = std::to_string(status);
    if (!responses.contains(code)) {
        return nullptr;
    }
    // A response may itself be a $ref to a shared one.
    const nlohmann::json& answer = Resolve(responses[code], document);
    if (!answer.contains("content") || !answer["content"].contains(contentType)) {
        return nullptr;
    }
    return Resolve(answer["content"][contentType]["schema"], document);
}

}  // namespace trivex::station::test
