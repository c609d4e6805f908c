// The services' log: one line per event, on standard error, with its severity. Under systemd
// each line starts with the sd-daemon priority prefix ("<3>" error ... "<7>" debug), which
// journald turns into the entry's priority; on a terminal the prefix is a word instead
// ("trivexd: warning: ..."). One write per line, so that lines from several threads never mix.
// Nothing logged may carry a token or a password: callers log what happened, never secrets.
#pragma once

#include <string>
#include <string_view>

namespace trivex::log {

enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// The program's name for lines written to a terminal ("trivexd"). Set once, before threads.
void SetProgram(std::string_view program);

// The line as it is written, without its newline: "<6>line 1 is up again" for a pipe or the
// journal, "trivexd: line 1 is up again" on a terminal.
[[nodiscard]] std::string Format(Level level, std::string_view text, bool terminal);

void Write(Level level, std::string_view text);
inline void Error(std::string_view text) { Write(Level::Error, text); }
inline void Warning(std::string_view text) { Write(Level::Warning, text); }
inline void Notice(std::string_view text) { Write(Level::Notice, text); }
inline void Info(std::string_view text) { Write(Level::Info, text); }

}  // namespace trivex::log
