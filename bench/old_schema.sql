-- The layout files made by earlier versions have: one index on (user, id),
-- under which a listing comes sorted by id. Only for comparison in the load
-- suite (bash bench/suite.sh --schema bench/old_schema.sql); notesd-init-db
-- replaces that index on a served file.
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS notes(id TEXT, user TEXT, data TEXT);
CREATE INDEX IF NOT EXISTS notes_user_id ON notes(user, id);
