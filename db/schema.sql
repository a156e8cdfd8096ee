-- The notes table: one row per note. The service lists rows with SELECT *,
-- so the column order (id, user, text) is part of the file format.
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS notes(id TEXT, user TEXT, data TEXT);
CREATE INDEX IF NOT EXISTS notes_user_id ON notes(user, id);
