-- The notes table: one row per note. The service lists rows with SELECT *,
-- so the column order (id, user, text) is part of the file format.
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS notes(id TEXT, user TEXT, data TEXT);
-- A listing walks notes_user, whose entries for one user SQLite keeps in
-- rowid order: a user's notes come back in the order they were stored.
-- /remove and /replace find the note by (id, user) through notes_id_user
-- without walking the user's other notes.
CREATE INDEX IF NOT EXISTS notes_user ON notes(user);
CREATE INDEX IF NOT EXISTS notes_id_user ON notes(id, user);
