// The central schema's versioned migrations (migrations/NNN_name.sql, built into the
// program) and their application: each station's service applies what the server lacks
// when it first connects, so the schema follows the newest service that has connected.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "central/pg.h"

namespace trivex::central {

struct Migration {
    int Version;            // NNN of the file name, from 1, in order
    std::string_view Name;  // the file name
    std::string_view Sql;
};

// Every migration of this build, oldest first.
[[nodiscard]] std::span<const Migration> Migrations() noexcept;

// Applies every migration the server has not recorded in schema_migrations, in one
// transaction under an advisory lock, so that stations starting at the same moment apply
// each migration once and none sees half a schema. Returns the versions applied now (none
// when the schema was current). Throws PgError.
std::vector<int> Migrate(PgConnection& connection);

// The lock's key, shared by every program that changes the central schema.
inline constexpr long long kMigrationLock = 0x7472697665780001LL;

}  // namespace trivex::central
