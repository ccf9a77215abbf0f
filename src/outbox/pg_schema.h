// The shared outbox's tables in PostgreSQL, and what a server does with
// the version it finds: creates the tables in an empty database, migrates
// an older version, uses its own, and refuses a newer one, which a newer
// server made and this one can't be sure to read or change rightly.
// doc/outbox-format.md describes every column.
#ifndef HOLLOWMERE_OUTBOX_PG_SCHEMA_H_
#define HOLLOWMERE_OUTBOX_PG_SCHEMA_H_

#include <string>

namespace hollowmere {

inline constexpr int kPgSchemaVersion = 1;

// The channel of LISTEN and NOTIFY: fixed, never made of outside values.
inline constexpr const char* kPgChannel = "hollowmere_outbox";

// Every server that starts takes this lock for its look at the version,
// so that two starting at once never both create or migrate.
inline constexpr const char* kPgSchemaLock = "SELECT pg_advisory_xact_lock(1213026114)";

inline constexpr const char* kPgVersionTable =
    "CREATE TABLE IF NOT EXISTS hollowmere_outbox_version(version integer NOT NULL)";
inline constexpr const char* kPgFoundVersion =
    "SELECT coalesce(max(version), 0) FROM hollowmere_outbox_version";

// Version 1. A queue table sees every row deleted soon after it is
// written: autovacuum runs on it after a fixed number of dead rows rather
// than a share of a table whose size swings from nothing to a backlog.
inline constexpr const char* kPgSchema1[] = {
    "CREATE TABLE hollowmere_outbox("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " key text NOT NULL,"
    " state smallint NOT NULL,"
    " url text NOT NULL,"
    " queued_at bigint NOT NULL,"
    " since bigint NOT NULL,"
    " attempts bigint NOT NULL,"
    " retry_now boolean NOT NULL,"
    " last_cause text NOT NULL,"
    " record bytea NOT NULL,"
    " claim bigint NOT NULL DEFAULT 0,"
    " lease_node text,"
    " lease_until timestamptz)"
    " WITH (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_threshold = 1000,"
    " autovacuum_vacuum_insert_scale_factor = 0, autovacuum_vacuum_insert_threshold = 1000)",
    "CREATE INDEX hollowmere_outbox_by_state ON hollowmere_outbox(state, url, id)",
    "CREATE INDEX hollowmere_outbox_by_age ON hollowmere_outbox(state, since)",
    "CREATE INDEX hollowmere_outbox_retry_now ON hollowmere_outbox(state, id) WHERE retry_now",
    "INSERT INTO hollowmere_outbox_version(version) VALUES(1)",
};

enum class SchemaPlan { kCreate, kCurrent, kTooNew };

// What to do with the version found (0: no outbox yet); for kTooNew,
// `error` says so.
SchemaPlan PlanSchema(int found, std::string* error);

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_PG_SCHEMA_H_
