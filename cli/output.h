// Where the trivex command's results go: plain text or JSON lines on standard output, notes
// and errors on standard error, and live lines that redraw in place on a terminal.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/text.h"

namespace trivex::cli {

class Output {
public:
    explicit Output(bool json);

    [[nodiscard]] bool Json() const noexcept { return FJson; }
    // Standard output is a terminal (live views redraw in place).
    [[nodiscard]] bool Terminal() const noexcept { return FTerminal; }

    // A result: its text line, or its JSON object with --json.
    void Result(const std::string& text, const JsonObject& json);
    // A text line that only text output shows (narration, headings).
    void Text(const std::string& text);
    // A JSON object that only --json output shows.
    void JsonOnly(const JsonObject& json);
    // A note for a person on standard error (never mixed into JSON results).
    void Note(const std::string& text);

    // Live view. Show redraws the lines in place on a terminal; elsewhere it prints them
    // when 'plain' is true (a milestone) and drops them otherwise. Done leaves the last
    // lines standing. Not shown at all with --json.
    void Live(const std::vector<std::string>& lines, bool plain);
    void LiveDone();
    // Removes the live view from the screen.
    void ClearLive();

private:
    static void Write(const std::string& text);
    // ClearLive with the lock held.
    void EraseLive();

    bool FJson;
    bool FTerminal;
    std::size_t FLiveLines = 0;  // lines of the live view on the screen now
    std::mutex FMutex;
};

}  // namespace trivex::cli
