// trivex: drives dispensers on serial lines through the driver library, as a host does.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/text.h"
#include "serial/line_restore.h"

namespace {

using namespace trivex::cli;

// Options given before the command name that belong to the command (trivex --line ...
// status) are moved after it; the program's own options stay in front.
std::vector<std::string> Arguments(int argc, char** argv, const std::vector<std::string>& names) {
    std::vector<std::string> words(argv + 1, argv + argc);
    const auto isName = [&](const std::string& word) {
        return std::find(names.begin(), names.end(), word) != names.end();
    };
    std::vector<std::string> front;
    std::vector<std::string> moved;
    std::size_t at = 0;
    for (; at < words.size() && !isName(words[at]); ++at) {
        const std::string& word = words[at];
        // The value travels with its option, so a path or URL that happens to equal a command's
        // name does not end the scan. As the last word the option has no value and drops to the
        // final branch.
        if ((word == "--library" || word == "--station" || word == "--token-file") &&
            at + 1 < words.size()) {
            front.push_back(word);
            front.push_back(words[++at]);
        } else if (word == "--trace" || word == "--json" || word == "-V" || word == "--version" ||
                   word == "-h" || word == "--help" || word.rfind("--library=", 0) == 0 ||
                   word.rfind("--station=", 0) == 0 || word.rfind("--token-file=", 0) == 0) {
            front.push_back(word);
        } else {
            moved.push_back(word);
        }
    }
    if (at == words.size()) {
        return words;  // no command: CLI11 says what is wrong
    }
    front.push_back(words[at]);
    // Moved words go before those that already followed the command, which keeps the order in
    // which they were typed.
    front.insert(front.end(), moved.begin(), moved.end());
    front.insert(front.end(), words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    return front;
}

// Edits (insert, delete, replace, swap two neighbours) between two words.
std::size_t Distance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i letters of a into the first j of b. Row 0 is all
    // inserts and column 0 all deletes, hence the two loops that fill them first.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped count as one edit: "sotp" is 1 away from "stop", where
            // replacing both letters would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The first word that is neither an option, an option's value nor a command, when no command
// comes before it: the message for it, with the nearest command when one is near.
std::optional<std::string> UnknownCommand(const std::vector<std::string>& words,
                                          const std::vector<std::string>& names) {
    // Runs on the reordered words, before CLI11 sees them. A known command met first ends the
    // search, so the words after it are left to the parser.
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::string& word = words[at];
        if (std::find(names.begin(), names.end(), word) != names.end()) {
            return std::nullopt;
        }
        if (word == "--library" || word == "--station" || word == "--token-file") {
            ++at;  // its value
            continue;
        }
        // Only a word that could be a command's name: an option's value (1=/dev/ttyUSB0, 250)
        // is not one.
        const bool name = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || c == '-';
        }) && word.front() != '-';
        // Digits, capitals, "=", ":" and "/" all rule a word out, as does a leading "-"; the scan
        // then goes on to the next word.
        if (!name) {
            continue;
        }
        std::string text = "unknown command '" + word + "'";
        // On a tie the name that comes first in the table wins. An empty table gives end(), which
        // is checked before it is dereferenced.
        const auto nearest = std::min_element(names.begin(), names.end(),
                                              [&](const std::string& a, const std::string& b) {
                                                  return Distance(word, a) < Distance(word, b);
                                              });
        // More than two edits is too far to suggest: "stauts" is 1 away from "status" and gets the
        // hint, while an unrelated word gets only the pointer to --help.
        if (nearest != names.end() && Distance(word, *nearest) <= 2) {
            text += "; did you mean '" + *nearest + "'?";
        }
        return text + " (trivex --help lists the commands)";
    }
    return std::nullopt;
}

// The commands that run through a station service as well as on a line.
bool RunsOnStation(const CLI::App& app) {
    const std::array names{"status", "stop", "close", "price", "totals", "deliver", "monitor"};
    // Asks which command was parsed, so the answer means something only after app.parse. The list
    // must agree with the --station texts in Run.
    return std::any_of(names.begin(), names.end(),
                       [&](const char* name) { return app.got_subcommand(name); });
}

// Gives the same failure to scripts as an object and to people as a note, and returns the code so
// that a caller can report and leave in one statement.
int Report(Output& output, int code, const std::string& text) {
    output.JsonOnly(JsonObject().Add("type", "error").Add("exit", code).Add("error", text));
    output.Note("trivex: " + text);
    return code;
}

}  // namespace

// Builds the options, puts the words in order, catches an unknown command, parses, then hands over
// to the chosen command's handler. The returned number is the process's exit code.
int Run(int argc, char** argv) {
    CLI::App app{
        "Drives fuel dispensers on serial lines through the Trivex driver library (loaded "
        "with dlopen as a host loads it): scan lines, read states and totalizers, set prices, "
        "run sales, watch a forecourt live, listen to a line another controller drives. "
        "'trivex demo' shows a whole sale against a built-in simulator; 'trivex sim' puts that "
        "simulator on a pseudo-terminal.",
        "trivex"};
    // No command at all is accepted here, so that --version works alone and a missing command gets
    // its own message below. Two commands are refused.
    app.require_subcommand(0, 1);
    app.fallthrough();  // the program's own options after the command too
    app.footer(
        "No command sends the driver's init (which resets dispensers 1 and 2) unless --init is "
        "given; each command's --help says what it puts on the line. Exit codes: 0 success; 1 "
        "a dispenser, line, device or library failure; 2 a usage error (bad options, or a "
        "number out of the range the driver accepts; nothing is asked of a dispenser then).");

    // The options below are bound to these variables and parsing writes into them, so they must
    // outlive app.parse and hold nothing from the user before it.
    Globals globals;
    bool version = false;
    app.add_option("--library", globals.Library,
                   "Path of libTrivex.so.1 (default: beside the program, the build tree, the "
                   "install tree, then the system's library path)")
        ->type_name("PATH");
    app.add_flag("--trace", globals.Trace,
                 "Print every frame out and in, with its time and meaning, to standard error");
    app.add_flag("--json", globals.Json,
                 "Print results as JSON lines, one object per result (errors too)");
    app.add_flag("-V,--version", version, "Print the program's and the driver's versions");
    app.add_option("--station", globals.Station,
                   "Run status, stop, close, price, totals, deliver or monitor through the "
                   "station service trivexd at URL (e.g. http://127.0.0.1:8470) instead of a "
                   "line; --line N then names the station's line (default 1)")
        ->type_name("URL");
    app.add_option("--token-file", globals.TokenFile,
                   "With --station: the file holding the service's token (else the "
                   "environment variable TRIVEX_TOKEN; never give the token itself on the "
                   "command line)")
        ->type_name("FILE");

    // The commands must be registered before Arguments and UnknownCommand run, since both work
    // from the table's names.
    CommandTable table(app);
    RegisterCommands(table);
    table.NameNumbers();

    std::vector<std::string> words = Arguments(argc, argv, table.Names());
    // Looked up by hand because an error found before or during parsing must already be reported
    // in the right form, when globals.Json may not be set yet.
    const bool json = std::find(words.begin(), words.end(), "--json") != words.end();
    if (const auto unknown = UnknownCommand(words, table.Names())) {
        Output output(json);
        return Report(output, static_cast<int>(ExitCode::Usage), *unknown);
    }
    std::reverse(words.begin(), words.end());  // CLI11 takes them last first
    try {
        // The two help requests derive from ParseError in CLI11, so their handlers must stand
        // first, or asking for help would end as a usage error.
        app.parse(words);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        Output output(json);
        // CLI11 prints its own message here, but its exit code is dropped so that every parse
        // error ends with 2, as the footer promises.
        if (!json) {
            (void)app.exit(error);
            return static_cast<int>(ExitCode::Usage);
        }
        return Report(output, static_cast<int>(ExitCode::Usage),
                      std::string(error.what()) + "; run trivex --help");
    }

    Output output(globals.Json);
    try {
        // The version comes before the handler check, so it needs no command; given together with
        // one, the version is printed and the command does not run.
        if (version) {
            return RunVersion(globals, output);
        }
        const Handler handler = table.Chosen();
        if (!handler) {
            if (globals.Json) {
                return Report(output, static_cast<int>(ExitCode::Usage),
                              "give a command, e.g. trivex demo");
            }
            std::cerr << app.help() << "\ntrivex: give a command, e.g. trivex demo\n";
            return static_cast<int>(ExitCode::Usage);
        }
        // Checked before the handler is called, so a command that needs a real line fails as a
        // usage error before it starts.
        if (globals.Station && !RunsOnStation(app)) {
            return Report(output, static_cast<int>(ExitCode::Usage),
                          "--station runs status, stop, close, price, totals, deliver and "
                          "monitor; run the others on a line with --line N=DEVICE");
        }
        return handler(globals, output);
    } catch (const CliError& error) {
        // CliError is a std::runtime_error, so it must be caught ahead of std::exception to keep
        // its own exit code: 2 for a usage error, 1 for a failure.
        return Report(output, static_cast<int>(error.Code()), error.what());
    } catch (const trivex::Exception& error) {
        // The driver's message is converted from code page 1251, since the output is UTF-8.
        return Report(output, static_cast<int>(ExitCode::Failure), Cp1251ToUtf8(error.Message()));
    } catch (const std::exception& error) {
        return Report(output, static_cast<int>(ExitCode::Failure),
                      std::string("unexpected failure: ") + error.what());
    }
}

int main(int argc, char** argv) {
    // A signal that ends the program puts every line's settings back first (the live
    // commands handle Ctrl-C, SIGTERM and SIGHUP themselves, and restore the same way).
    trivex::serial::InstallLineRestoringSignalHandlers();
    // An exception that left main would end the program through std::terminate, without one of the
    // documented exit codes.
    try {
        return Run(argc, argv);
    } catch (...) {
        // Only a failure to build the option table can get here.
        (void)std::fputs("trivex: internal error while reading the command line\n", stderr);
        return static_cast<int>(ExitCode::Failure);
    }
}
