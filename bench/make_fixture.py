#!/usr/bin/env python3
"""Builds a benchmark database: U users with N notes each, in the shipped
schema (WAL mode), laid out as a file grown by use or, for comparison, with
each user's notes side by side.

User k is named "u<k>" (k from 0 to U-1); note j of user k has the id
"%08x-0000-1000-8000-%012x" % (k, j), so the load scripts can name notes that
exist without reading the database.

- scattered (the default): the notes are added one at a time, each for a
  user drawn at random among those with notes still to add, so every user's
  rows lie spread over the whole table, as on a file that grew by use. Texts
  are 40 to 200 bytes of words, and about one in eight holds something the
  note list text escapes (a quote, a backslash, a line feed, <, > or &, a
  control byte) or a letter beyond ASCII.
- clustered: each user's notes added together, one user after the other,
  each text about 40 bytes of plain ASCII (the layout the suite used first;
  it flatters a listing, whose rows then share a page or two).

    python3 bench/make_fixture.py OUT.db [--users 1000] [--notes 20] [--layout scattered]
        [--schema db/schema.sql]

The same arguments make the same file (a fixed seed). The rows go in with one
transaction: where each row and index entry lands depends on the order of
the inserts, not on how they are committed. An existing OUT.db is replaced.
Python's standard library only.
"""
import argparse
import os
import random
import sqlite3
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA = os.path.join(ROOT, "db", "schema.sql")
LAYOUTS = ("scattered", "clustered")

WORDS = ("the note list milk bread call meeting tomorrow remember buy ticket train "
         "station office project draft review send mail room garden book dentist "
         "friday monday week plan trip car keys pay rent bill birthday gift").split()
# What now and then goes into a text: bytes the list text escapes, and
# letters beyond ASCII that it copies.
SPECIALS = ('"quoted"', "back\\slash", "line\nbreak", "<b>", "fish & chips", "a > b",
            "tab\there", "caf\u00e9", "\u20ac 5", "\u65e5\u672c", "\x1b[0m")


def note_id(user, note):
    return "%08x-0000-1000-8000-%012x" % (user, note)


def grown_text(rng):
    length = rng.randint(40, 200)
    words = []
    size = 0
    while size < length:
        word = rng.choice(WORDS)
        words.append(word)
        size += len(word) + 1
    if rng.random() < 1 / 8:
        words.insert(rng.randrange(len(words) + 1), rng.choice(SPECIALS))
    text = " ".join(words)
    # Cut to the drawn length, never inside a letter's UTF-8 bytes.
    data = text.encode()[:length]
    return data.decode(errors="ignore")


def scattered_rows(users, notes, rng):
    # Every user's note numbers, drawn one at a time in random order; each
    # user's own notes still come in the order j = 0, 1, ...
    order = [k for k in range(users) for _ in range(notes)]
    rng.shuffle(order)
    next_note = [0] * users
    for k in order:
        j = next_note[k]
        next_note[k] += 1
        yield (note_id(k, j), f"u{k}", grown_text(rng))


def clustered_rows(users, notes):
    for k in range(users):
        name = f"u{k}"
        for j in range(notes):
            yield (note_id(k, j), name, f"note {j} of user {k}: some text to list")


def build(path, users, notes, layout, schema_path=SCHEMA):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    with open(schema_path) as schema:
        db.executescript(schema.read())
    if db.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
        sys.exit(f"{schema_path} did not leave the file in WAL mode")
    rng = random.Random(f"{users}x{notes}")
    rows = scattered_rows(users, notes, rng) if layout == "scattered" else clustered_rows(
        users, notes)
    db.execute("BEGIN")
    db.executemany("INSERT INTO notes VALUES(?, ?, ?)", rows)
    db.execute("COMMIT")
    # Fold the WAL into the main file so that copies of it are complete.
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--users", type=int, default=1000)
    parser.add_argument("--notes", type=int, default=20)
    parser.add_argument("--layout", choices=LAYOUTS, default="scattered")
    parser.add_argument("--schema", default=SCHEMA,
                        help="the schema to make the file with (default db/schema.sql)")
    args = parser.parse_args()
    if args.users < 1 or args.notes < 0:
        sys.exit("need at least one user and no negative note count")
    build(args.out, args.users, args.notes, args.layout, args.schema)


if __name__ == "__main__":
    main()
