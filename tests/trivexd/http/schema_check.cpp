#include "tests/trivexd/http/schema_check.h"

namespace trivex::station::test {

namespace {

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
    if (type == "integer") {
        return value.is_number_integer();
    }
    if (type == "number") {
        return value.is_number();
    }
    return false;
}

void Check(const nlohmann::json& value, const nlohmann::json& schemaNode,
           const nlohmann::json& document, const std::string& where,
           std::vector<std::string>& errors) {
    const nlohmann::json& schema = Resolve(schemaNode, document);
    if (value.is_null()) {
        if (!schema.value("nullable", false)) {
            errors.push_back(where + ": null where the schema allows no null");
        }
        return;
    }
    if (schema.contains("type") && !HasType(value, schema["type"].get<std::string>())) {
        errors.push_back(where + ": " + std::string(value.type_name()) + " where " +
                         schema["type"].get<std::string>() + " is expected");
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
    if (value.is_number()) {
        if (schema.contains("minimum") && value.get<double>() < schema["minimum"].get<double>()) {
            errors.push_back(where + ": below the minimum");
        }
        if (schema.contains("maximum") && value.get<double>() > schema["maximum"].get<double>()) {
            errors.push_back(where + ": above the maximum");
        }
    }
    if (value.is_object()) {
        for (const auto& name : schema.value("required", nlohmann::json::array())) {
            if (!value.contains(name.get<std::string>())) {
                errors.push_back(where + ": required " + name.get<std::string>() + " is missing");
            }
        }
        const nlohmann::json properties = schema.value("properties", nlohmann::json::object());
        for (const auto& [name, member] : value.items()) {
            if (properties.contains(name)) {
                std::string inner = where;
                inner += "/";
                inner += name;
                Check(member, properties[name], document, inner, errors);
            } else if (schema.contains("additionalProperties") &&
                       schema["additionalProperties"] == false) {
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
            Check(value[i], schema["items"], document, where + "/" + std::to_string(i), errors);
        }
    }
}

}  // namespace

std::vector<std::string> SchemaErrors(const nlohmann::json& value, const nlohmann::json& schema,
                                      const nlohmann::json& document) {
    std::vector<std::string> errors;
    Check(value, schema, document, "", errors);
    return errors;
}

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
    const nlohmann::json& answer = Resolve(responses[code], document);
    if (!answer.contains("content") || !answer["content"].contains(contentType)) {
        return nullptr;
    }
    return Resolve(answer["content"][contentType]["schema"], document);
}

}  // namespace trivex::station::test
