/*
 * Turns JSON text into a tree of JsonValue by recursive descent over one cursor that moves forward
 * through the text. Each parsing step starts at the cursor and leaves it just past what it
 * consumed, so the steps can call one another without passing positions. White space is skipped
 * where the next token is looked at, but not inside strings, numbers or literals. Errors in the
 * text end the parse with a std::runtime_error, so a caller gets a complete tree or nothing.
 * ParseJson takes one document, ParseJsonLines takes output with one object per line, and OfType
 * filters that result.
 */
#include "json_reader.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace trivex::cli::testing {
namespace {

// Holds a view, not a copy, so the text must outlive the Reader. The resulting tree owns its
// strings and does not point back into the text. One Reader serves one document, as the cursor is
// not reset.
class Reader {
public:
    explicit Reader(std::string_view text) : FText(text) {}

    JsonValue Document() {
        JsonValue value = Value();
        Space();
        // Without this check "1 2" would pass as the value 1.
        if (FAt != FText.size()) {
            Fail("text after the value");
        }
        return value;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(FAt) +
                                 " in: " + std::string(FText));
    }
    void Space() {
        while (FAt < FText.size() && (FText[FAt] == ' ' || FText[FAt] == '\t' ||
                                      FText[FAt] == '\n' || FText[FAt] == '\r')) {
            ++FAt;
        }
    }
    // Returns the next character after white space without consuming it. The cursor is left on
    // that character, which is why callers may step over it with a bare ++FAt.
    char Peek() {
        Space();
        if (FAt >= FText.size()) {
            Fail("unexpected end");
        }
        return FText[FAt];
    }
    void Expect(char c) {
        if (Peek() != c) {
            Fail(std::string("expected '") + c + "'");
        }
        ++FAt;
    }
    // Compares at the cursor without skipping white space. Near the end substr gives a shorter
    // view, so "tru" fails the comparison instead of reading past the text.
    void Word(std::string_view word) {
        if (FText.substr(FAt, word.size()) != word) {
            Fail("bad literal");
        }
        FAt += word.size();
    }

    JsonValue Value() {
        JsonValue value;
        const char c = Peek();
        if (c == '{') {
            value.Data = Object();
        } else if (c == '[') {
            value.Data = Array();
        } else if (c == '"') {
            value.Data = String();
        } else if (c == 't') {
            Word("true");
            value.Data = true;
        } else if (c == 'f') {
            Word("false");
            value.Data = false;
        } else if (c == 'n') {
            Word("null");
            value.Data = nullptr;
        } else {
            // Anything that starts no other value is tried as a number, so a stray character is
            // reported as "bad number". The text is kept because the double cannot tell 5.00 from
            // 5.
            value.NumberText = NumberText();
            value.Data = std::strtod(value.NumberText.c_str(), nullptr);
        }
        return value;
    }

    std::shared_ptr<JsonMembers> Object() {
        auto members = std::make_shared<JsonMembers>();
        Expect('{');
        if (Peek() == '}') {
            ++FAt;
            return members;
        }
        while (true) {
            // This also refuses a trailing comma: in {"a":1,} the loop comes back here and finds
            // '}'.
            if (Peek() != '"') {
                Fail("expected a key");
            }
            std::string key = String();
            Expect(':');
            // The map would otherwise let the second value silently replace the first.
            if (members->count(key) != 0) {
                Fail("duplicate key " + key);
            }
            (*members)[key] = Value();
            if (Peek() == ',') {
                ++FAt;
                continue;
            }
            Expect('}');
            return members;
        }
    }

    std::shared_ptr<JsonArray> Array() {
        auto items = std::make_shared<JsonArray>();
        Expect('[');
        if (Peek() == ']') {
            ++FAt;
            return items;
        }
        while (true) {
            // In [1,] the value after the comma starts with ']', which ends in "bad number", so a
            // trailing comma is refused here too.
            items->push_back(Value());
            if (Peek() == ',') {
                ++FAt;
                continue;
            }
            Expect(']');
            return items;
        }
    }

    unsigned Hex4() {
        // Checked once for all four digits, so the loop can index without a bound check.
        if (FAt + 4 > FText.size()) {
            Fail("short \\u escape");
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = FText[FAt++];
            // Makes room for one hex digit, most significant first: "00e9" becomes 0, 0, 0xE,
            // 0xE9.
            value <<= 4U;
            if (h >= '0' && h <= '9') {
                value |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                value |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                value |= static_cast<unsigned>(h - 'A' + 10);
            } else {
                Fail("bad hex digit");
            }
        }
        return value;
    }

    // Appends one code point as one to four bytes, with the lead byte carrying the high bits and
    // each following byte six more. 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
    static void Utf8(std::string& out, unsigned code) {
        if (code < 0x80U) {
            out += static_cast<char>(code);
        } else if (code < 0x800U) {
            out += static_cast<char>(0xC0U | (code >> 6U));
            out += static_cast<char>(0x80U | (code & 0x3FU));
        } else if (code < 0x10000U) {
            out += static_cast<char>(0xE0U | (code >> 12U));
            out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80U | (code & 0x3FU));
        } else {
            out += static_cast<char>(0xF0U | (code >> 18U));
            out += static_cast<char>(0x80U | ((code >> 12U) & 0x3FU));
            out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80U | (code & 0x3FU));
        }
    }

    // Decodes the escapes and returns the content without its quotes. After the opening quote it
    // reads the text directly, not through Peek, which would drop spaces that belong to the
    // string.
    std::string String() {
        Expect('"');
        std::string out;
        while (true) {
            if (FAt >= FText.size()) {
                Fail("unterminated string");
            }
            const char c = FText[FAt++];
            if (c == '"') {
                return out;
            }
            // The cast matters where char is signed: bytes of 0x80 and above would be negative and
            // be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20U) {
                Fail("raw control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (FAt >= FText.size()) {
                Fail("unterminated escape");
            }
            const char e = FText[FAt++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned code = Hex4();
                    if (code >= 0xD800U && code <= 0xDBFFU) {
                        Word("\\u");
                        const unsigned low = Hex4();
                        if (low < 0xDC00U || low > 0xDFFFU) {
                            Fail("bad surrogate pair");
                        }
                        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 +
                        // 0xF400 + 0x200 = 0x1F600.
                        code = 0x10000U + ((code - 0xD800U) << 10U) + (low - 0xDC00U);
                    }
                    Utf8(out, code);
                    break;
                }
                default:
                    Fail("bad escape");
            }
        }
    }

    // Walks the number grammar and returns the exact characters it covered. Conversion is left to
    // Value, which can then hand strtod text already known to be well formed.
    std::string NumberText() {
        const std::size_t start = FAt;
        // Consumes a run of digits and returns its length, so 0 means that a required digit is
        // missing.
        auto digits = [this]() {
            const std::size_t from = FAt;
            while (FAt < FText.size() && FText[FAt] >= '0' && FText[FAt] <= '9') {
                ++FAt;
            }
            return FAt - from;
        };
        if (FAt < FText.size() && FText[FAt] == '-') {
            ++FAt;
        }
        const bool leadingZero = FAt < FText.size() && FText[FAt] == '0';
        const std::size_t whole = digits();
        // Refuses "01" (leading zero, two digits) and "-" (no digits), while "0" and "0.5" pass.
        if (whole == 0 || (leadingZero && whole > 1)) {
            Fail("bad number");
        }
        if (FAt < FText.size() && FText[FAt] == '.') {
            ++FAt;
            if (digits() == 0) {
                Fail("bad fraction");
            }
        }
        if (FAt < FText.size() && (FText[FAt] == 'e' || FText[FAt] == 'E')) {
            ++FAt;
            if (FAt < FText.size() && (FText[FAt] == '+' || FText[FAt] == '-')) {
                ++FAt;
            }
            if (digits() == 0) {
                Fail("bad exponent");
            }
        }
        return std::string(FText.substr(start, FAt - start));
    }

    std::string_view FText;
    std::size_t FAt = 0;
};

}  // namespace

JsonValue ParseJson(std::string_view text) { return Reader(text).Document(); }

std::vector<JsonValue> ParseJsonLines(const std::string& text) {
    std::vector<JsonValue> objects;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + at, end - at);
        // Only a line of no characters is skipped; one holding just spaces reaches the parser and
        // fails with "unexpected end". Offsets in errors count from the start of the line, not of
        // the whole text.
        if (!line.empty()) {
            JsonValue value = ParseJson(line);
            if (!value.IsObject()) {
                throw std::runtime_error("JSON line is not an object: " + std::string(line));
            }
            objects.push_back(std::move(value));
        }
        // After a last line without a newline this is size + 1, which ends the loop as well.
        at = end + 1;
    }
    return objects;
}

std::vector<JsonValue> OfType(const std::vector<JsonValue>& objects, const std::string& type) {
    std::vector<JsonValue> found;
    for (const auto& object : objects) {
        // Has is asked first because operator[] raises on a missing key. The elements must be
        // objects, as ParseJsonLines ensures, and a "type" that is not a string raises
        // std::bad_variant_access.
        if (object.Has("type") && object["type"].String() == type) {
            found.push_back(object);
        }
    }
    return found;
}

}  // namespace trivex::cli::testing
