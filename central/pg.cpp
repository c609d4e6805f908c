/*
 * Wraps libpq's C handles and status codes in C++ objects and exceptions. Both Exec overloads pass
 * their raw result to Check, which either hands it to a PgResult that clears it later, or clears
 * it at once and throws PgError. Nothing here locks the connection, so statements must come from
 * one thread at a time; Interrupt is the call meant for another thread.
 */
#include "central/pg.h"

#include <sys/socket.h>

namespace trivex::central {

namespace {

// libpq messages end with a newline and sometimes carry a second line of detail.
std::string Trimmed(const char* text) {
    std::string message = text != nullptr ? text : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    // Inner newlines become "; " and tabs are dropped, so the message is a single line: "a\n\tb\n"
    // comes out as "a; b".
    std::string flat;
    for (const char c : message) {
        if (c == '\n') {
            flat += "; ";
        } else if (c != '\t') {
            flat += c;
        }
    }
    message = flat;
    return message.empty() ? "no message from libpq" : message;
}

}  // namespace

bool PgError::ConnectionLost() const noexcept {
    // Class 08: connection exception; 57P0x: the server is shutting down or restarting.
    return SqlState.empty() || SqlState.starts_with("08") || SqlState.starts_with("57P");
}

int PgResult::Rows() const noexcept { return PQntuples(FResult.get()); }

// PQgetvalue gives an empty string for NULL too, so NULL has to be asked for first. The bytes are
// copied because libpq's pointer dies with the result.
std::optional<std::string> PgResult::Value(int row, int column) const {
    if (PQgetisnull(FResult.get(), row, column) != 0) {
        return std::nullopt;
    }
    const char* text = PQgetvalue(FResult.get(), row, column);
    return std::string(text, static_cast<std::size_t>(PQgetlength(FResult.get(), row, column)));
}

std::string PgResult::Text(int row, int column) const {
    return Value(row, column).value_or(std::string());
}

PgConnection::PgConnection(const PgParameters& parameters) {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    keywords.reserve(parameters.size() + 1);
    values.reserve(parameters.size() + 1);
    for (const auto& [keyword, value] : parameters) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    // libpq finds the end of both arrays by this null entry, hence the one extra slot reserved
    // above.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    FConnection = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (FConnection == nullptr) {
        throw PgError("cannot connect to PostgreSQL: out of memory", {});
    }
    if (PQstatus(FConnection) != CONNECTION_OK) {
        std::string message =
            "cannot connect to PostgreSQL: " + Trimmed(PQerrorMessage(FConnection));
        // A constructor that throws gets no destructor call, so the connection is released here,
        // after its message has been copied out.
        PQfinish(FConnection);
        FConnection = nullptr;
        throw PgError(message, {});
    }
}

PgConnection::~PgConnection() {
    if (FConnection != nullptr) {
        PQfinish(FConnection);
    }
}

PgResult PgConnection::Check(PGresult* result) {
    const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return PgResult(result);
    }
    std::string state;
    std::string message;
    if (result != nullptr) {
        const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        state = code != nullptr ? code : "";
        message = Trimmed(PQresultErrorMessage(result));
        PQclear(result);
    } else {
        message = Trimmed(PQerrorMessage(FConnection));
    }
    // With a SQLSTATE the server's own message stands; without one on a bad connection, the link
    // itself failed.
    if (PQstatus(FConnection) != CONNECTION_OK && state.empty()) {
        message = "lost the connection to PostgreSQL: " + message;
    }
    throw PgError(message, std::move(state));
}

PgResult PgConnection::Exec(const std::string& sql) {
    return Check(PQexec(FConnection, sql.c_str()));
}

// The pointers borrow from params, which outlives the call. No types are passed, so the server
// infers them from the SQL and its casts.
PgResult PgConnection::Exec(const std::string& sql,
                            const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& param : params) {
        values.push_back(param ? param->c_str() : nullptr);
    }
    return Check(PQexecParams(FConnection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
}

void PgConnection::Interrupt() noexcept {
    // The socket is shut down but not closed: the descriptor still belongs to libpq, and PQfinish
    // closes it in the destructor.
    const int socket = PQsocket(FConnection);
    if (socket >= 0) {
        (void)::shutdown(socket, SHUT_RDWR);
    }
}

bool PgConnection::Broken() const noexcept { return PQstatus(FConnection) != CONNECTION_OK; }

}  // namespace trivex::central
