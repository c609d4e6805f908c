#include "trivexd/http/events.h"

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

}  // namespace trivex::station::http
