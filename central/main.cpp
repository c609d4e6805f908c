// trivex-central: the back office's command.
//   trivex-central report --since DAY [--until DAY] --central CONFIG-or-CONNINFO
//   trivex-central migrate --central CONFIG-or-CONNINFO
// CONFIG is a station configuration file with a [central] table (its password rules apply);
// anything else is taken as a libpq connection string, the password then coming from
// PGPASSWORD or ~/.pgpass as for every PostgreSQL client, never from the command line.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "build_info.h"
#include "central/config.h"
#include "central/migrations.h"
#include "central/pg.h"
#include "central/report.h"

namespace {

using namespace trivex::central;

// Exit statuses: 1 when the server or the work fails, 2 when the arguments or the configuration
// are wrong, 0 on success.
constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr const char* kUndefinedTable = "42P01";
constexpr const char* kInsufficientPrivilege = "42501";

// The argument as a shell reads it back.
std::string Quoted(const std::string& text) {
    // Inside single quotes a shell treats everything literally except the quote itself, so each
    // one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Decides by looking at the file system: an existing regular file is read as a configuration, and
// anything else, a mistyped path included, is handled as a connection string.
PgParameters ParametersFor(const std::string& central) {
    std::error_code error;
    // The overload with an error code does not throw, so text that is no valid path simply gives
    // false and falls through to the connection string.
    if (std::filesystem::is_regular_file(central, error)) {
        return ConnectionParameters(LoadCentralConfig(central));
    }
    // Checked before the string is used, so a refused one ends here and no connection is tried.
    // The option's name is passed along for the message.
    CheckConninfo(central, "--central");
    return {{"connect_timeout", "10"}, {"application_name", "trivex-central"}, {"dbname", central}};
}

// Works in stages that each return on failure: parse, check the days, connect, run the subcommand.
// Bad days are therefore reported without touching the server.
int Run(int argc, char** argv) {
    CLI::App app{"trivex-central: the back office's view of the stations' sales", "trivex-central"};
    app.set_version_flag("--version", trivex::build::VersionLine("trivex-central"),
                         "print the version and the commit it was built from, and exit");
    // Exactly one subcommand is required, so further down "not report" can be read as "migrate".
    app.require_subcommand(1);
    std::string central;
    std::string since;
    // Optional, so that a missing --until, meaning no end, differs from an empty one, which has to
    // pass IsDay.
    std::optional<std::string> until;
    bool json = false;

    CLI::App* report = app.add_subcommand(
        "report", "litres and money per station and product of the sales closed in a period");
    report->add_option("--since", since, "first day, YYYY-MM-DD (UTC)")->required();
    report->add_option("--until", until, "last day included, YYYY-MM-DD (UTC); none: no end");
    report
        ->add_option("--central", central,
                     "a station config with [central], or a libpq connection string")
        ->required();
    report->add_flag("--json", json, "print the report as one JSON object");

    CLI::App* migrate = app.add_subcommand(
        "migrate", "bring the central schema to this version (as a role that may create tables)");
    migrate
        ->add_option("--central", central,
                     "a station config with [central], or a libpq connection string")
        ->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version: their text, status 0; every usage error: status 2.
        return app.exit(error) == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
    }
    if (report->parsed()) {
        if (!IsDay(since)) {
            std::cerr << "trivex-central: --since " << since
                      << " is not a day; give it as YYYY-MM-DD, e.g. 2026-12-01\n";
            return kUsage;
        }
        if (until && !IsDay(*until)) {
            std::cerr << "trivex-central: --until " << *until
                      << " is not a day; give it as YYYY-MM-DD, e.g. 2026-12-31\n";
            return kUsage;
        }
        // Comparing text is enough once both have passed IsDay: in YYYY-MM-DD the larger units
        // come first at fixed width, so "2026-09-30" sorts before "2026-10-01". Equal days are
        // accepted and give a period of one day.
        if (until && *until < since) {
            std::cerr << "trivex-central: --until " << *until << " is before --since " << since
                      << "; give the period's first day first\n";
            return kUsage;
        }
    }
    // Held by pointer so that connecting has a try of its own, with advice about server and
    // password, while the connection lives on for the second try below.
    std::unique_ptr<PgConnection> link;
    try {
        link = std::make_unique<PgConnection>(ParametersFor(central));
    } catch (const ConfigError& error) {
        std::cerr << "trivex-central: " << error.what() << '\n';
        // A configuration that cannot be used counts as a usage error, unlike a server that cannot
        // be reached.
        return kUsage;
    } catch (const PgError& error) {
        std::cerr << "trivex-central: " << error.what()
                  << "\n  check --central (server, database, user) and the password "
                     "(PGPASSWORD, ~/.pgpass, or the config's password_file)\n";
        return kFailure;
    }
    PgConnection& connection = *link;
    try {
        if (report->parsed()) {
            const auto rows = QueryReport(connection, since, until);
            // Results go to standard output and messages to standard error, so the JSON can be
            // piped into another program.
            if (json) {
                std::cout << ReportJson(rows, since, until).dump() << '\n';
            } else {
                std::cout << FormatReport(rows, since, until);
            }
        } else {
            const auto applied = Migrate(connection);
            // An empty list means nothing had to be done, which is said explicitly; the loop below
            // then prints nothing.
            if (applied.empty()) {
                std::cout << "the central schema is current (" << Migrations().size()
                          << " migrations)\n";
            }
            for (const int version : applied) {
                std::cout << "applied migration " << version << '\n';
            }
        }
        return 0;
    } catch (const PgError& error) {
        // Connected: the password and the server are right; say what the server refused.
        if (error.SqlState == kUndefinedTable) {
            // The command is printed ready to paste. A connection string such as host=db
            // dbname=sales contains a space, so it is quoted to remain one argument.
            std::cerr << "trivex-central: the database has no back-office schema (" << error.what()
                      << ")\n  run `trivex-central migrate --central " << Quoted(central)
                      << "` as the schema's owner, or give the back office's database\n";
        } else if (error.SqlState == kInsufficientPrivilege) {
            std::cerr << "trivex-central: the database user may not read the back office's "
                         "tables ("
                      << error.what() << ")\n  grant it SELECT, or give another user\n";
        } else {
            std::cerr << "trivex-central: the server refused the "
                      << (report->parsed() ? "report's query" : "migration") << ": " << error.what()
                      << '\n';
        }
        return kFailure;
    }
}

}  // namespace

// Catches what Run lets through, such as an exception other than PgError from a query, so that it
// ends in a message and status 1 rather than in std::terminate.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "trivex-central: " << error.what() << '\n';
        return kFailure;
    }
}
