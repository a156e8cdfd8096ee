#!/usr/bin/env python3
"""Builds a benchmark database: U users with N notes each, in the shipped
schema (WAL mode).

User k is named "u<k>" (k from 0 to U-1); note j of user k has the id
"%08x-0000-1000-8000-%012x" % (k, j), so the load scripts can name notes that
exist without reading the database. Each note text is about 40 bytes.

    python3 bench/make_fixture.py OUT.db [--users 1000] [--notes 20]

An existing OUT.db is replaced. Python's standard library only.
"""
import argparse
import os
import sqlite3
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA = os.path.join(ROOT, "db", "schema.sql")


def note_id(user, note):
    return "%08x-0000-1000-8000-%012x" % (user, note)


def rows(users, notes):
    for k in range(users):
        name = f"u{k}"
        for j in range(notes):
            yield (note_id(k, j), name, f"note {j} of user {k}: some text to list")


def build(path, users, notes):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path, isolation_level=None)
    with open(SCHEMA) as schema:
        db.executescript(schema.read())
    if db.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
        sys.exit(f"{SCHEMA} did not leave the file in WAL mode")
    db.execute("BEGIN")
    db.executemany("INSERT INTO notes VALUES(?, ?, ?)", rows(users, notes))
    db.execute("COMMIT")
    # Fold the WAL into the main file so that copies of it are complete.
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--users", type=int, default=1000)
    parser.add_argument("--notes", type=int, default=20)
    args = parser.parse_args()
    if args.users < 1 or args.notes < 0:
        sys.exit("need at least one user and no negative note count")
    build(args.out, args.users, args.notes)


if __name__ == "__main__":
    main()
