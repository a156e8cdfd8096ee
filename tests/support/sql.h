// Direct SQLite access for test fixtures and checks, on a connection of the
// test's own (never the store's): run statements, read rows back, and the
// schema the service ships with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace notesd::testing {

using Rows = std::vector<std::vector<std::string>>;

// Runs SQL (any number of statements) on a database file, creating the file
// when missing; fails the test on error.
void execSql(const std::string& path, std::string_view sql);

// Rows of one query, each value as its bytes ("NULL" for NULL); fails the test
// when the file cannot be opened or the query not compiled.
Rows querySql(const std::string& path, std::string_view sql);

// The text of db/schema.sql, the layout the service is run with: WAL mode,
// the notes table and its index.
std::string shippedSchema();

}  // namespace notesd::testing
