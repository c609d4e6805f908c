/*
 * Header lookups scan the list from front to back and compare names through one ASCII case-folding
 * helper, so "HOST" matches "host". The values come back as views into the list's own strings, so
 * the list must outlive them unchanged.
 */
#include "trivexd/http/message.h"

namespace trivex::station::http {

namespace {

// Folds A to Z only and ignores the locale; other bytes must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name) {
    // Binding by reference matters: a view into a per-iteration copy would dangle.
    for (const auto& [key, value] : headers) {
        if (SameName(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t CountHeader(const HeaderList& headers, std::string_view name) {
    std::size_t count = 0;
    for (const auto& header : headers) {
        if (SameName(header.first, name)) {
            ++count;
        }
    }
    return count;
}

std::vector<std::string_view> AllHeaders(const HeaderList& headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers) {
        if (SameName(key, name)) {
            values.emplace_back(value);
        }
    }
    return values;
}

}  // namespace trivex::station::http
