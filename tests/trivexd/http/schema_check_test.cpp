// The tests' schema check reads a schema as OpenAPI 3.0.3 does: each case is a value, a schema
// and whether it fits, open or closed.
#include "tests/trivexd/http/schema_check.h"

#include <gtest/gtest.h>

namespace trivex::station::test {
namespace {

// One row of the table: Value and Schema are JSON texts parsed when the row runs, and the two
// flags say whether the error list must be empty in each mode. Name appears in the failure
// message, as the rows share one test.
struct Case {
    const char* Name;
    const char* Value;
    const char* Schema;
    bool FitsOpen;
    bool FitsClosed;
};

// What the rows' $refs point into. Kind has an enum without null, so a nullable written beside its
// $ref must change nothing. Item lists its properties and says nothing of others, which is the one
// situation where the open and closed modes disagree.
const nlohmann::json kDocument = nlohmann::json::parse(R"({
  "components": {"schemas": {
    "Kind": {"type": "string", "enum": ["report", "close"]},
    "Item": {"type": "object", "required": ["id"], "properties": {"id": {"type": "integer"}}}
  }}})");

// Runs each row in both modes. Most keywords must give the same result either way, so a row with
// two different flags is about unlisted properties alone.
TEST(SchemaCheckTest, ReadsSchemasAsOpenApi303) {
    // The row with an extra property on Item is the one whose flags differ: id is listed and fits,
    // extra is not listed, so open accepts it and closed reports it. With additionalProperties set
    // to false or true, the schema decides and the mode no longer matters. The two maxLength rows
    // tell characters from bytes: two é take four bytes but count as 2 and fit a limit of 2.
    const std::vector<Case> cases{
        {"null, nullable", "null", R"({"type": "string", "nullable": true})", true, true},
        {"null, not nullable", "null", R"({"type": "string"})", false, false},
        {"null, nullable enum without null", "null",
         R"({"type": "string", "nullable": true, "enum": ["report", "close"]})", false, false},
        {"null, nullable enum with null", "null",
         R"({"type": "string", "nullable": true, "enum": ["report", null]})", true, true},
        {"null, enum with null but not nullable", "null",
         R"({"type": "string", "enum": ["report", null]})", false, false},
        {"null, no type", "null", R"({"description": "anything"})", true, true},
        {"null beside a $ref: the sibling is ignored", "null",
         R"({"$ref": "#/components/schemas/Kind", "nullable": true})", false, false},
        {"a value of the enum through a $ref", R"("close")",
         R"({"$ref": "#/components/schemas/Kind"})", true, true},
        {"a value outside the enum", R"("totalizer")", R"({"$ref": "#/components/schemas/Kind"})",
         false, false},
        {"wrong type", "5", R"({"type": "string"})", false, false},
        {"a number for an integer", "5.5", R"({"type": "integer"})", false, false},
        {"below the minimum", "0", R"({"type": "integer", "minimum": 1})", false, false},
        {"above the maximum", "33", R"({"type": "integer", "maximum": 32})", false, false},
        {"too long (code points)", R"("ab\u00e9")", R"({"type": "string", "maxLength": 2})", false,
         false},
        {"long enough (code points)", R"("\u00e9\u00e9")", R"({"type": "string", "maxLength": 2})",
         true, true},
        {"too short", R"("")", R"({"type": "string", "minLength": 1})", false, false},
        {"a required property missing", "{}", R"({"$ref": "#/components/schemas/Item"})", false,
         false},
        {"a property not listed", R"({"id": 1, "extra": 2})",
         R"({"$ref": "#/components/schemas/Item"})", true, false},
        {"a property not listed, additionalProperties false", R"({"id": 1, "extra": 2})",
         R"({"type": "object", "properties": {"id": {}}, "additionalProperties": false})", false,
         false},
        {"additionalProperties true", R"({"id": 1, "extra": 2})",
         R"({"type": "object", "properties": {"id": {}}, "additionalProperties": true})", true,
         true},
        {"additionalProperties as a schema", R"({"a": 1, "b": "x"})",
         R"({"type": "object", "additionalProperties": {"type": "integer"}})", false, false},
        {"an object without listed properties", R"({"a": 1})", R"({"type": "object"})", true, true},
        {"too many properties", R"({"a": 1, "b": 2})", R"({"type": "object", "maxProperties": 1})",
         false, false},
        {"an item that breaks its schema", R"([{"id": 1}, {"id": "x"}])",
         R"({"type": "array", "items": {"$ref": "#/components/schemas/Item"}})", false, false},
    };
    // EXPECT rather than ASSERT, so a failing row does not hide those after it.
    for (const auto& c : cases) {
        const auto value = nlohmann::json::parse(c.Value);
        const auto schema = nlohmann::json::parse(c.Schema);
        EXPECT_EQ(SchemaErrors(value, schema, kDocument, SchemaMode::Open).empty(), c.FitsOpen)
            << c.Name << " (open): "
            << ::testing::PrintToString(SchemaErrors(value, schema, kDocument, SchemaMode::Open));
        EXPECT_EQ(SchemaErrors(value, schema, kDocument, SchemaMode::Closed).empty(), c.FitsClosed)
            << c.Name << " (closed)";
    }
}

// Checks the path in the message through an object, an array and a $ref. The first item fits and
// adds nothing; the second has its id, so required is met, but null does not fit an integer that
// is not nullable. No mode is given, so the closed default applies.
TEST(SchemaCheckTest, SaysWhereAValueBreaksItsSchema) {
    const auto errors =
        SchemaErrors(nlohmann::json::parse(R"({"items": [{"id": 1}, {"id": null}]})"),
                     nlohmann::json::parse(R"({"type": "object", "properties": {"items":
                         {"type": "array", "items": {"$ref": "#/components/schemas/Item"}}}})"),
                     kDocument);
    // Must stop the test here on a mismatch, because errors[0] is read next and the list could be
    // empty.
    ASSERT_EQ(errors.size(), 1U) << ::testing::PrintToString(errors);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the wording free. Array positions count from 0, hence /items/1 for the second item.
    EXPECT_EQ(errors[0].rfind("/items/1/id: null", 0), 0U) << errors[0];
}

}  // namespace
}  // namespace trivex::station::test
