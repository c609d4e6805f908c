#include "trivexd/http/events.h"

#include <array>
#include <charconv>

#include "trivexd/http/problem.h"

namespace trivex::station::http {

std::string FormatEvent(const Event& event) {
    std::string text;
    if (event.Id) {
        text += "id: " + std::to_string(*event.Id) + "\n";
    }
    // The type is one of the service's own names; anything that could break the framing is
    // left out.
    std::string type;
    for (const char c : event.Type) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            type.push_back(c);
        }
    }
    if (!type.empty()) {
        text += "event: " + type + "\n";
    }
    text += "data: " + DumpJson(event.Data) + "\n\n";
    return text;
}

std::string Chunked(std::string_view text) {
    std::array<char, 17> size{};
    const auto [end, error] =
        std::to_chars(size.data(), size.data() + size.size(), text.size(), 16);
    static_cast<void>(error);  // 17 characters hold any size in hex
    std::string out;
    out.reserve(static_cast<std::size_t>(end - size.data()) + text.size() + 4);
    out.append(size.data(), end);
    out += "\r\n";
    out += text;
    out += "\r\n";
    return out;
}

std::string EventChunk(const Event& event) { return Chunked(FormatEvent(event)); }

}  // namespace trivex::station::http
