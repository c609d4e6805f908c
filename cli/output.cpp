/*
 * Writes results, notes and a redrawable block of live lines, and keeps them from overwriting each
 * other. FLiveLines counts the lines of the block, and the cursor rests at the end of its last
 * line, which is where the escape sequences in EraseLive and Live start from. The public writers
 * take FMutex before they touch either stream; Write and EraseLive expect it to be held.
 */
#include "cli/output.h"

#include <unistd.h>

namespace trivex::cli {

Output::Output(bool json) : FJson(json), FTerminal(::isatty(STDOUT_FILENO) == 1) {}

void Output::Write(const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

// Moves to the start of the live view and clears it (terminal only).
void Output::EraseLive() {
    if (FLiveLines == 0) {
        return;
    }
    std::string erase = "\r\033[2K";
    // The cursor's own line is cleared already, so a view of 3 lines goes up twice.
    for (std::size_t line = 1; line < FLiveLines; ++line) {
        erase += "\033[1A\033[2K";
    }
    Write(erase);
    FLiveLines = 0;
}

void Output::ClearLive() {
    const std::lock_guard lock(FMutex);
    EraseLive();
}

void Output::Result(const std::string& text, const JsonObject& json) {
    const std::lock_guard lock(FMutex);
    EraseLive();
    Write((FJson ? json.Text() : text) + "\n");
}

void Output::Text(const std::string& text) {
    if (FJson) {
        return;
    }
    const std::lock_guard lock(FMutex);
    EraseLive();
    Write(text + "\n");
}

void Output::JsonOnly(const JsonObject& json) {
    if (!FJson) {
        return;
    }
    // No EraseLive is needed here: with JSON output Live returns early and FLiveLines stays 0.
    const std::lock_guard lock(FMutex);
    Write(json.Text() + "\n");
}

void Output::Note(const std::string& text) {
    const std::lock_guard lock(FMutex);
    // The view has to go just when both streams reach a terminal; a redirected note can't land in
    // the middle of it.
    if (FTerminal && FLiveLines > 0 && ::isatty(STDERR_FILENO) == 1) {
        EraseLive();
    }
    const std::string line = text + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
}

void Output::Live(const std::vector<std::string>& lines, bool plain) {
    if (FJson) {
        return;
    }
    const std::lock_guard lock(FMutex);
    if (!FTerminal) {
        if (plain) {
            std::string text;
            for (const auto& line : lines) {
                text += line + "\n";
            }
            Write(text);
        }
        return;
    }
    std::string text;
    // Redraw over the previous view: up to its first line, then each line cleared.
    if (FLiveLines > 1) {
        // Three lines on the screen mean two steps up, because the cursor is on the third.
        text += "\033[" + std::to_string(FLiveLines - 1) + "A";
    }
    text += "\r";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += "\033[2K" + lines[i];
        if (i + 1 < lines.size()) {
            text += "\n";
        }
    }
    // A view that shrank leaves old lines below: clear them and come back.
    for (std::size_t i = lines.size(); i < FLiveLines; ++i) {
        text += "\n\033[2K";
    }
    if (FLiveLines > lines.size()) {
        text += "\033[" + std::to_string(FLiveLines - lines.size()) + "A";
    }
    Write(text);
    FLiveLines = lines.size();
}

void Output::LiveDone() {
    if (FJson) {
        return;
    }
    const std::lock_guard lock(FMutex);
    // The newline leaves the cursor below the view, and the zero count stops later output from
    // erasing it.
    if (FTerminal && FLiveLines > 0) {
        Write("\n");
    }
    FLiveLines = 0;
}

}  // namespace trivex::cli
