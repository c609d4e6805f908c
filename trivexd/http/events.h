// The event stream's wire format (Server-Sent Events).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trivexd/station.h"

namespace trivex::station::http {

// "id: 42\nevent: sale\ndata: {...}\n\n"; no id: line for an event without one. The data is
// one line of JSON.
std::string FormatEvent(const Event& event);

// `text` as one chunk of a chunked body: its length in hex, CRLF, the text, CRLF.
std::string Chunked(std::string_view text);
// The event as the stream writes it: FormatEvent's text as one chunk. Made once for every
// stream (PublishedEvent::Text).
std::string EventChunk(const Event& event);

// The comment sent when nothing else was sent for a while.
inline constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
// The first bytes of every stream: the reconnection delay a client should use, and a
// comment so that the client sees the stream open at once.
inline constexpr std::string_view kStreamStart = "retry: 2000\n: connected\n\n";

}  // namespace trivex::station::http
