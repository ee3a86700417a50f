#!/usr/bin/env python3
"""Builds core_schema_registry.json from the migration files in migrations/.

Each migrations/NNNN_name.sql holds the statements that migration contributes to a fresh
database, in creation order. Statements may span lines; a line that starts with "--" is a
comment and is dropped. Continuation lines are joined without a space after "(" or "," and
before ")", with one space otherwise, so the stored text is compact and stable.

The script runs every statement in an in-memory SQLite database to read back the object
list and to check the shape the store relies on (counts, creation order, the upgrade block
stored byte for byte). Ledger checksums are assigned once, the first time a migration
appears, and are kept from the existing registry afterwards: they are identities of the
shipped migrations, not digests that follow later edits.

Usage: build_registry.py [--check]   (--check fails when the registry file would change)
"""
import hashlib
import json
import os
import re
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MIGRATIONS = os.path.join(HERE, "migrations")
REGISTRY = os.path.join(HERE, "core_schema_registry.json")

MIGRATION_NAMES = [
    "0001_legacy_core_baseline", "0002_conversation_content", "0003_context_continuity",
    "0004_run_input_steering", "0005_chat_sessions", "0006_settings_administration",
    "0007_hil_task_results", "0008_storage_release", "0009_transport_latency",
    "0010_general_agent_composition", "0011_sentinel_runtime", "0012_sentinel_managed_runtime",
    "0013_sentinel_qualification_artifacts", "0014_sentinel_global_awareness",
    "0015_workspace_record_media", "0016_skill_evolution", "0017_media_reference_continuity",
    "0018_custodian_admin_sessions", "0019_semantic_projection_work", "0020_compatibility_cleanup",
    "0021_runtime_reliability", "0022_group_participant_mute", "0023_storm_containment",
    "0024_reasoning_attempts", "0025_storm_retention", "0026_reasoning_policy",
    "0027_skill_catalog", "0028_config_revision_projection", "0029_record_submissions",
    "0030_channel_sessions", "0031_skill_revision_lifecycle", "0032_agent_groups",
    "0033_conversation_continuation", "0034_approval_continuation", "0035_social_continuation",
    "0036_browser_continuation", "0037_tool_effect_dispatch", "0038_retry_context",
    "0039_web_image_references", "0040_notification_outbox", "0041_delivery_context",
    "0042_interaction_continuation", "0043_research_browser_budget",
    "0044_semantic_query_indexes", "0045_control_query_indexes",
]

# What a fresh database at the tip holds; the store's checks rely on these numbers.
EXPECTED_STATEMENTS = {
    "CREATE TABLE": 206, "CREATE VIRTUAL TABLE": 2, "CREATE INDEX": 193,
    "CREATE UNIQUE INDEX": 37, "CREATE TRIGGER": 14,
}
EXPECTED_OBJECTS = {"table": 217, "index": 230, "trigger": 14}
UPGRADE_STATEMENTS = 8


def fail(message):
    sys.exit("build_registry: " + message)


def parse_statements(text, where):
    statements, lines = [], []
    for raw in text.split("\n"):
        line = raw.strip()
        if not line or line.startswith("--"):
            continue
        lines.append(line)
        if sqlite3.complete_statement(" ".join(lines)):
            joined = lines[0]
            for part in lines[1:]:
                if joined.endswith(("(", ",")) or part.startswith(")"):
                    joined += part
                else:
                    joined += " " + part
            statements.append(joined.rstrip().rstrip(";").rstrip())
            lines = []
    if lines:
        fail("%s: unterminated statement: %s" % (where, " ".join(lines)[:80]))
    return statements


def statement_kind(sql):
    for kind in ("CREATE VIRTUAL TABLE", "CREATE TABLE", "CREATE UNIQUE INDEX", "CREATE INDEX",
                 "CREATE TRIGGER"):
        if sql.startswith(kind + " "):
            return kind
    fail("statement of unknown kind: " + sql[:80])


def load_migrations():
    files = sorted(f for f in os.listdir(MIGRATIONS) if f.endswith(".sql"))
    names = [f[:-4] for f in files]
    if names != MIGRATION_NAMES:
        fail("migration files do not match the ledger names")
    out = []
    for number, name in enumerate(names, start=1):
        with open(os.path.join(MIGRATIONS, name + ".sql"), encoding="utf-8") as f:
            out.append((number, name, parse_statements(f.read(), name)))
    return out


def existing_checksums():
    try:
        with open(REGISTRY, encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        return {}
    return {(e["number"], e["name"]): e["checksum"] for e in doc.get("ledger", [])}


def check_creation_order(db, created_tables):
    """Every table is created after the tables it refers to, except inside a reference cycle."""
    position = {t: i for i, t in enumerate(created_tables)}
    edges = {}
    for t in created_tables:
        try:
            rows = db.execute("PRAGMA foreign_key_list(%s)" % t).fetchall()
        except sqlite3.DatabaseError:
            continue
        edges[t] = {r[2] for r in rows}

    def reaches(a, b, seen=None):
        seen = seen or set()
        if a == b:
            return True
        seen.add(a)
        return any(reaches(n, b, seen) for n in edges.get(a, ()) if n not in seen)

    for child, parents in edges.items():
        for parent in parents:
            if parent not in position:
                fail("%s refers to unknown table %s" % (child, parent))
            if position[parent] > position[child] and not reaches(parent, child):
                fail("%s is created before %s, which it refers to" % (child, parent))


def build():
    migrations = load_migrations()
    known = existing_checksums()
    ledger, fresh = [], []
    for number, name, statements in migrations:
        checksum = known.get((number, name))
        if checksum is None:
            material = name + "\n" + "\n".join(statements)
            checksum = hashlib.sha256(material.encode("utf-8")).hexdigest()
        ledger.append({"number": number, "name": name, "checksum": checksum})
        fresh.extend(statements)

    counts = {}
    for sql in fresh:
        kind = statement_kind(sql)
        counts[kind] = counts.get(kind, 0) + 1
    if counts != EXPECTED_STATEMENTS:
        fail("statement counts %r, want %r" % (counts, EXPECTED_STATEMENTS))

    upgrade = migrations[-1][2]
    if len(upgrade) != UPGRADE_STATEMENTS or fresh[-UPGRADE_STATEMENTS:] != upgrade:
        fail("the last migration must be exactly the %d upgrade statements" % UPGRADE_STATEMENTS)
    upgrade_names = []
    for sql in upgrade:
        m = re.match(r"CREATE INDEX ([a-z0-9_]+) ON ", sql)
        if not m:
            fail("upgrade statement is not a plain CREATE INDEX: " + sql[:80])
        upgrade_names.append(m.group(1))

    db = sqlite3.connect(":memory:")
    db.execute("PRAGMA foreign_keys=ON")
    created_tables = []
    for sql in fresh:
        try:
            db.execute(sql)
        except sqlite3.DatabaseError as e:
            fail("%s: %s" % (e, sql[:120]))
        m = re.match(r"CREATE (?:VIRTUAL )?TABLE ([a-z0-9_]+)", sql)
        if m:
            created_tables.append(m.group(1))
    check_creation_order(db, created_tables)

    objects = []
    for kind, name, table, sql in db.execute(
            "SELECT type,name,tbl_name,sql FROM sqlite_schema WHERE type IN "
            "('table','index','trigger') AND sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
            "ORDER BY rowid"):
        objects.append({"type": kind, "name": name, "table": table, "sql": sql})
    object_counts = {}
    for o in objects:
        object_counts[o["type"]] = object_counts.get(o["type"], 0) + 1
    if object_counts != EXPECTED_OBJECTS:
        fail("object counts %r, want %r" % (object_counts, EXPECTED_OBJECTS))
    stored = {o["name"]: o["sql"] for o in objects}
    for name, sql in zip(upgrade_names, upgrade):
        if stored.get(name) != sql:
            fail("stored definition of %s differs from its statement" % name)
    if db.execute("PRAGMA foreign_key_check").fetchall():
        fail("foreign key check is not clean")
    if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
        fail("integrity check failed")

    doc = {
        "format": 1,
        "ledger": ledger,
        "fresh": {"statements": fresh, "objects": objects},
        "upgrade": {"from": 44, "to": 45, "statements": upgrade, "indexes": upgrade_names},
        "source_sha256": {},
    }
    return json.dumps(doc, indent=1, ensure_ascii=True) + "\n"


def main():
    text = build()
    if "--check" in sys.argv[1:]:
        with open(REGISTRY, encoding="utf-8") as f:
            if f.read() != text:
                fail("core_schema_registry.json is out of date")
        return
    with open(REGISTRY, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
