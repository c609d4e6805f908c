#include "trivexd/log.h"

#include <unistd.h>

#include <cerrno>

namespace trivex::log {

namespace {

std::string gProgram = "trivexd";  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::string_view Word(Level level) {
    switch (level) {
        case Level::Error:
            return "error: ";
        case Level::Warning:
            return "warning: ";
        case Level::Notice:
        case Level::Info:
            return "";
        case Level::Debug:
            return "debug: ";
    }
    return "";
}

}  // namespace

void SetProgram(std::string_view program) { gProgram = std::string(program); }

std::string Format(Level level, std::string_view text, bool terminal) {
    std::string line;
    line.reserve(text.size() + gProgram.size() + 12);
    if (terminal) {
        line += gProgram;
        line += ": ";
        line += Word(level);
    } else {
        line += '<';
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
    }
    // A line per event: a newline inside the text would start a line without a priority.
    for (const char c : text) {
        line += c == '\n' || c == '\r' ? ' ' : c;
    }
    return line;
}

void Write(Level level, std::string_view text) {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::string line = Format(level, text, terminal);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // nowhere to write: the event is still in the journal and the metrics
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace trivex::log
