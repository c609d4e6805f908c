// A strict JSON reader for checking the command's --json output: RFC 8259 values, no
// extensions; anything else raises std::runtime_error naming the offset.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trivex::cli::testing {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMembers = std::map<std::string, JsonValue>;

struct JsonValue {
    // null, bool, number, string, array, object
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
                 std::shared_ptr<JsonMembers>>
        Data;
    // The number's text as written (to check a fixed number of decimals).
    std::string NumberText;

    [[nodiscard]] bool IsNull() const { return Data.index() == 0; }
    [[nodiscard]] bool Bool() const { return std::get<bool>(Data); }
    [[nodiscard]] double Number() const { return std::get<double>(Data); }
    [[nodiscard]] const std::string& String() const { return std::get<std::string>(Data); }
    [[nodiscard]] const JsonArray& Array() const { return *std::get<4>(Data); }
    [[nodiscard]] const JsonMembers& Object() const { return *std::get<5>(Data); }
    [[nodiscard]] bool IsObject() const { return Data.index() == 5; }
    [[nodiscard]] bool Has(const std::string& key) const { return Object().contains(key); }
    // A member of an object; raises std::out_of_range when it is missing.
    [[nodiscard]] const JsonValue& operator[](const std::string& key) const {
        return Object().at(key);
    }
};

// One whole document (surrounding white space allowed).
JsonValue ParseJson(std::string_view text);

// Each non-empty line parsed as one object.
std::vector<JsonValue> ParseJsonLines(const std::string& text);

// The objects whose "type" member is the given string.
std::vector<JsonValue> OfType(const std::vector<JsonValue>& objects, const std::string& type);

}  // namespace trivex::cli::testing
