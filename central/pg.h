// A thin owner of libpq connections and results: the forwarder, the migrations and the
// report speak to PostgreSQL through it. Every failure is a PgError with the server's
// SQLSTATE (empty when the connection itself failed) and libpq's message.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace trivex::central {

class PgError : public std::runtime_error {
public:
    PgError(const std::string& message, std::string sqlState)
        : std::runtime_error(message), SqlState(std::move(sqlState)) {}
    // Five characters from the server ("23505"), empty for a connection or protocol failure.
    std::string SqlState;
    // The link or the server went away: worth a new connection, not a changed request.
    [[nodiscard]] bool ConnectionLost() const noexcept;
};

// One result; columns by index, values as text (NULL as an empty optional).
class PgResult {
public:
    explicit PgResult(PGresult* result) noexcept : FResult(result) {}
    [[nodiscard]] int Rows() const noexcept;
    [[nodiscard]] std::optional<std::string> Value(int row, int column) const;
    [[nodiscard]] std::string Text(int row, int column) const;  // NULL as ""

private:
    struct Clear {
        void operator()(PGresult* result) const noexcept { PQclear(result); }
    };
    std::unique_ptr<PGresult, Clear> FResult;
};

// The connection's parameters as libpq keyword/value pairs, applied in order (a later
// keyword overrides an earlier one; "dbname" first expands a whole connection string).
using PgParameters = std::vector<std::pair<std::string, std::string>>;

class PgConnection {
public:
    // Connects or throws PgError saying what failed.
    explicit PgConnection(const PgParameters& parameters);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    PgConnection(PgConnection&&) = delete;
    PgConnection& operator=(PgConnection&&) = delete;

    // A statement or several, without parameters.
    PgResult Exec(const std::string& sql);
    // One statement with text parameters ($1, $2, ...; an empty optional is NULL).
    PgResult Exec(const std::string& sql, const std::vector<std::optional<std::string>>& params);

    // Ends the connection under a statement that waits (callable from another thread while
    // Exec waits): the socket is shut down, so Exec fails at once even when the link is
    // dead, and the server rolls the open transaction back. Nothing else works afterwards.
    void Interrupt() noexcept;
    [[nodiscard]] bool Broken() const noexcept;

private:
    PgResult Check(PGresult* result);

    PGconn* FConnection = nullptr;
};

}  // namespace trivex::central
