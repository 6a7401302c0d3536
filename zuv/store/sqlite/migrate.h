#pragma once

// The schema migrations built into the program, applied in order at every open, each at
// most once per database and each in a transaction of its own with its record.

#include <span>
#include <string_view>

#include "base/embed.h"
#include "base/error.h"
#include "zuv/store/sqlite/conn.h"

namespace zuv::store::sqlite {

// The built-in files, named "migrations/NNNN_words.sql".
std::span<const base::EmbeddedFile> Migrations();

// Brings the database behind db up to date; errors read "sqlite: migrate: %w" or
// "sqlite: migrate %s: %w" with the failing file's name.
base::Error Migrate(Conn& db);
// Brings the database up to date with the given files (for tests of partial histories).
base::Error MigrateWith(Conn& db, std::span<const base::EmbeddedFile> files);

}  // namespace zuv::store::sqlite
