/*
 * Brings the central schema up to date in one transaction: it takes a lock, reads which versions
 * are recorded, then runs and records the rest in order. PostgreSQL rolls back table changes too,
 * so a failing migration undoes those before it.
 */
#include "central/migrations.h"

#include <set>
#include <string>

namespace trivex::central {

std::vector<int> Migrate(PgConnection& connection) {
    connection.Exec("BEGIN");
    try {
        // A transaction-level lock: COMMIT or ROLLBACK releases it, so no path needs an unlock.
        connection.Exec("SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")");
        // Created under the lock: two first starts never race to create it.
        if (!connection.Exec("SELECT to_regclass('schema_migrations')").Value(0, 0)) {
            connection.Exec(
                "CREATE TABLE schema_migrations (version integer PRIMARY KEY, name text NOT NULL, "
                "applied_at timestamptz NOT NULL DEFAULT now())");
        }
        // Read after the lock is held, so a station that had to wait sees the versions the other
        // one just committed and skips them.
        const PgResult applied = connection.Exec("SELECT version FROM schema_migrations");
        std::set<int> have;
        for (int row = 0; row < applied.Rows(); ++row) {
            have.insert(std::stoi(applied.Text(row, 0)));
        }
        std::vector<int> now;
        for (const Migration& migration : Migrations()) {
            if (have.contains(migration.Version)) {
                continue;
            }
            connection.Exec(std::string(migration.Sql));
            connection.Exec("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)",
                            {std::to_string(migration.Version), std::string(migration.Name)});
            now.push_back(migration.Version);
        }
        connection.Exec("COMMIT");
        return now;
    } catch (...) {
        if (!connection.Broken()) {
            try {
                connection.Exec("ROLLBACK");
            } catch (const PgError&) {  // NOLINT(bugprone-empty-catch): the first error is reported
            }
        }
        throw;
    }
}

}  // namespace trivex::central
