/* TessoraDB application interface (tessoradb_*_v1).

   TessoraDB gives a program a local SQL database (SQLite underneath) that
   synchronises through a bucket shared with other copies of the database.
   Every committed transaction is kept in the database's directory and, on
   synchronisation, published to the bucket; a copy that published first
   wins, and the other replays its own transactions on top.

   ---- Where to start ----------------------------------------------------

   Applications use this header alone. tessoradb_runtime.h, which it
   includes, is the lower runtime interface for hosts that drive sessions,
   exchanges and synchronisation steps themselves; an application needs
   none of its functions, only a few of its records (the bucket callback
   table of tessoradb_remote_from_storage_v1, the status images inside
   TessoraDbConnectionStatusV1).

   A first program (examples/two_databases.c is a complete one):

     tessoradb_remote_from_directory_v1   a bucket in a directory (skip it
                                          for a database that never syncs)
     tessoradb_open_v1                    a database in its own directory
     tessoradb_database_execute_v1        CREATE, INSERT, UPDATE, DELETE
     tessoradb_database_query_v1          SELECT, then tessoradb_rows_*_v1
     tessoradb_database_sync_v1           publish and pull now
     tessoradb_database_close_v1, then tessoradb_database_release_v1
     tessoradb_remote_close_v1, then tessoradb_remote_release_v1

   Everything else refines this: transactions (tessoradb_*_transaction_*),
   extra connections for parallel readers (tessoradb_database_connect_v1),
   read-only snapshots of an older revision (tessoradb_open_revision_v1),
   the automatic synchronisation policy, conflict resolution, garbage
   collection of the bucket and re-encryption under a new key.

   ---- Handles -------------------------------------------------------------

   Remotes, databases, connections, transactions, snapshots and rows are u64
   handles: nonzero, never reused within the process. An object lives
   open -> use -> close -> release: close ends its use (and is refused while
   objects opened from it are still open: close connections and
   transactions before their database, databases and snapshots before their
   remote); release then frees the handle. Every handle is released exactly
   once; a released handle is refused with an error, never reused. A
   transaction and a rows handle have no close: release them. A rows handle
   is independent of the object that produced it.

   ---- Memory ----------------------------------------------------------------

   The host owns every record it passes. Input bytes (TessoraDbSliceV1 and
   the pointers inside records) are read during the call only. Bytes the
   library hands out are lent and freed by the host, each exactly once:
     - a TessoraDbBufferV1 (revision text): tessoradb_buffer_release_v1;
     - a TessoraDbErrorV1 filled by a failing call: tessoradb_error_release_v1;
     - a TessoraDbSyncResultV1 or TessoraDbConflictResolutionV1 filled by a
       call or handed to the sync hook: its _release_v1 function, which
       frees its string lists, buffers and embedded error;
     - a rows handle: tessoradb_rows_release_v1; the names, texts and blobs
       read from it stay valid until then;
     - texts of a string list stay valid until the record holding the list
       is released.
   Other result and status records hold nothing that needs freeing.

   ---- Threads -------------------------------------------------------------

   Every function may be called from any thread. The library starts these
   threads of its own (the name each carries in the library's registry, and
   when it starts; a name ending in {n} is one of a numbered group from 0):
     tessoradb_runtime-database-owner     one per open database, from open to
                                          close; owns its local branch.
     tessoradb_runtime-connection-owner   one per SQLite connection until its
                                          close: the database's own, opened by
                                          its first SQL call; those of its
                                          read pool, opened by its first
                                          plain query and more while queries
                                          overlap (up to four kept idle); and
                                          each one opened on it. An idle
                                          owner lets the calling thread run a
                                          call itself.
     tessoradb_runtime-auto-sync-{handle} one per database synchronising
                                          automatically, while it does.
     tessoradb_runtime-immutable-write-{n}  the uploads of a synchronisation,
                                          during it or kept for the next.
     tessoradb_runtime-revision-check     one during a synchronisation that
                                          publishes a large revision.
     tessoradb_runtime-immutable-read-{n}, tessoradb_runtime-transfer-{n}
                                          reads from a remote, during the
                                          call that needs them.
     tessoradb_runtime-rotation-read-{n}  one during a key rotation, reading
                                          ahead the objects it re-encrypts.
     tessoradb_runtime-prefetch-{n}       for a database read sparsely from a
                                          remote, once it prefetches pages.
     tessoradb_runtime-receipt-hash       one per open database, from its
                                          first local commit to its close;
                                          fingerprints the groups the local
                                          store appends, for its next
                                          compaction.
     tessoradb_runtime-group-hash         during a local commit of more than
                                          16 MiB (a large value), hashing
                                          its group while it is written.
     tessoradb_runtime-local-compaction   one per open database while it
                                          compacts its local store: copies
                                          the live state beside the commits,
                                          which a later commit installs;
                                          stopped by close.
     tessoradb_runtime-parallel-work      while an open hashes a large local
                                          store, or a compaction fingerprints
                                          the groups written since the last
                                          one that the receipt thread did
                                          not; joined before it returns.
   The analytical engine, once loaded, runs its own worker threads during
   analytical queries. The kernel sees each name shortened to 15 bytes
   (tdb-...).
   Calls on different handles run in parallel. On one database handle,
   several threads may call at once: its plain queries run on the
   database's read pool, beside its statements and beside each other, and
   never wait for a commit (they see what was committed when they began);
   its executes meet in SQLite, which runs one write at a time, rather than
   queueing behind each other's whole call; its other calls (transactions,
   statement inspection, close) take turns with each other and wait for
   the executes under way (for their statements, not for the flush that
   makes a commit durable); its status answers beside all of these. A
   transaction serialises with its owner: its begin waits for the executes
   under way, and while it is open the owner's statements go through the
   transaction handle. Calls on one connection, snapshot or remote run one
   at a time, but for the wait for a commit's flush: the next call on the
   connection starts while the last one waits for it. Several threads may
   read one rows handle or string list at once, but none may still use its
   bytes when another releases it.
   A database opened over a remote with automatic synchronisation (the
   default) synchronises on a background thread of the library, which talks
   to the bucket while the database's calls go on. Its local steps (taking
   the pending commits for a publication and applying it) hold back the
   database's commits but not its plain queries; so do clearing the
   quarantine records and a conflict resolution's first step (looking for
   a rebase an earlier process left staged). Installing a pulled head,
   into which the pending commits are replayed (an automatic pull, a sync
   that pulls, a conflict resolution, the last two on the calling thread),
   holds back its other calls (commits, transactions) for about as long as
   the replay takes; its plain queries go on meanwhile, as do opening a
   further connection (tessoradb_database_connect_v1) and querying it;
   they see the database as it was before the pull, and wait only while
   the replayed state is switched in at the end (in-memory work and
   reopening the database's connections). A call that meets such a step
   waits for it, for at most the busy timeout (timeout_ms), or fails with
   database_busy (class 2): retry such a failure.
   A local step of tessoradb_database_sync_v1 or
   tessoradb_database_resolve_conflict_v1, or of an automatic pull while it
   stages the bucket's head, that finds a transaction open on one of the
   database's connections (a read transaction too) waits for it to end,
   for at most the busy timeout (timeout_ms, default 5,000 ms): that
   transaction's own calls go on so that it can end, while new
   transactions and the other calls wait behind the step. Past the timeout
   the call fails with invalid_state ("local synchronization requires
   SQLite autocommit mode"), so a transaction the calling thread itself
   holds open costs it the whole timeout. The background cycle's other
   steps never wait for a transaction: they are tried again after the
   outbound debounce.
   The sync hook runs on that background thread, while other threads may be
   calling the same database; it must not call the database it reports on
   (status, sync, policy, conflict and quarantine calls are refused there).
   A host storage callback (a bucket served through
   tessoradb_remote_from_storage_v1) runs while a call waits for it, on a
   library thread or on that call's own thread: it must not call into the
   remote it serves or the objects over it. Closing anything is refused on its thread
   (tessoradb_internal_storage_callback_active_v1 tells).

   ---- Errors --------------------------------------------------------------

   Every function that does work returns an int32_t, 0 on success and 1 on
   failure, and takes a TessoraDbErrorV1 pointer last, which may be null.
   Handles come first, then inputs, then outputs; a record output is
   followed by the u32 size of the caller's structure. On failure outputs
   hold their initial contents (0, or the record as its init writes it)
   unless a function says otherwise.

   A failing call fills the error record with three library-owned buffers:
   message (for people), code (lower_snake_case, for programs) and hint
   (one imperative sentence). Release the record with
   tessoradb_error_release_v1 before passing it to another call: a record
   that is overwritten while it holds an error keeps its buffers allocated
   for the life of the process. Texts are UTF-8 and not NUL-terminated.

   error_class (TESSORADB_ERROR_CLASS_*_V1) says who must act:
     1 CALLER       change the arguments, the SQL or the order of calls;
     2 RETRY        the same call may succeed later;
     3 ENVIRONMENT  restore data, fix storage, keys or configuration;
     4 INTERNAL     a fault of the library: keep the message and report it.

   Codes, by class:
     1 invalid_argument         a null or malformed argument, record or
                                flag, or a released handle
       invalid_state            the call does not fit the object's state: an
                                open transaction, objects still open over
                                it, a close inside a storage callback, a
                                client identity, key or engine profile other
                                than the directory holds, a directory
                                another open database or snapshot holds
                                ("local directory is already open by
                                another database or snapshot": close that
                                one first; a retry alone cannot succeed), or
                                a conflict resolution with no conflict to
                                resolve (nothing was ever published to the
                                bucket: synchronise instead)
       database_closed, connection_closed, snapshot_closed, remote_closed
                                the object was closed
       remote_required          sync or conflict resolution of a database
                                opened without a remote
       transaction_control_sql  BEGIN, COMMIT and the like in execute or
                                query: use the transaction functions
       write_in_query           query got SQL that writes: use execute
       read_in_execute          execute got SQL that only reads: use query
       result_limit_exceeded    more rows than the connection's maximum_rows
       sqlite_error             SQLite refused the statement (syntax, a
                                missing table, a type error ...)
       sqlite_constraint        a constraint (UNIQUE, NOT NULL ...) failed
       analytical_engine_error  DuckDB refused the statement
       encryption_key_required  the data is sealed and no key was given
       read_only_snapshot       a write on a snapshot
       local_budget_exceeded    the local budget cannot hold the change:
                                synchronise, or open with a larger budget
       local_budget_too_small   a reopen's local_budget_bytes cannot hold the
                                unpublished pages the directory already
                                stores: reopen with a larger budget (a
                                budget below minimum_local_budget_bytes is
                                invalid_argument)
     2 database_busy            SQLite is busy or locked by another
                                connection's transaction
       temporarily_unavailable  storage or the bucket is unavailable, or the
                                bucket is being collected
       local_storage_full       the disk is full
     3 data_missing             data the bucket should hold is missing
       integrity_failure        stored data fails its checks
       unsupported_format       data written by a newer format
       wrong_key_or_corrupt     the key does not open the data, or the data
                                is damaged
       revision_retired         the revision was collected from the bucket
       unsupported_storage      the storage cannot make conditional writes
       bucket_not_found         the bucket does not exist
       analytical_engine_unavailable
                                no DuckDB library could be loaded (below)
     4 internal_failure         a fault of the library
   A code belongs to one class; new codes may be added.

   ---- Synchronisation ----------------------------------------------------

   A database opened over a remote follows the bucket's head: opening it
   installs the revision the bucket holds, and every commit is kept locally
   as a pending commit until a synchronisation publishes it. By default
   (TessoraDbSyncPolicyV1 in automatic mode) a background cycle publishes
   30 ms after a commit and pulls every 200 ms while active, every 1,000 ms
   when idle, retrying failures after 250 ms up to 30 s; manual mode leaves
   every synchronisation to tessoradb_database_sync_v1. The sync hook of the
   open options hears the outcome of every automatic cycle.

   When another copy published first, the publication is lost (outcome
   conflict); under automatic synchronisation the database then waits in
   sync_state 7 until the host calls tessoradb_database_resolve_conflict_v1: it moves the database onto the
   bucket's head and replays the local transactions there. A replay that
   fails (say, it breaks a constraint against the other copy's data) is
   quarantined: the transaction is set aside as a quarantine record, its
   changes are not in the database, and the rest carry on. So is a replay
   that runs but writes nothing (say, an UPDATE of a row the other copy
   deleted): its record names ReplayNoWrite, since the transaction no
   longer changes anything on the new base. The host learns
   of it from the quarantined list of the conflict resolution, from the
   second list of a pulled sync result, and clears the records with
   tessoradb_database_clear_quarantine_records_v1. A database keeps the
   newest 100 quarantine records by default, dropping the oldest.

   Two databases written without pause over one bucket publish in turns,
   as long as each host resolves its conflicts when sync_state shows 7. A
   lost publication leaves nothing in the bucket, so the database that
   keeps winning cannot see the other: now and then (after 8 publications
   at first, up to 64 while no other writer shows) it waits before its
   next automatic cycle, for one to two times the active pull interval
   (doubled for each such wait the other writer let pass, to at most 8
   times). A database that lost a publication waits after each of its
   next ten won ones, for one to two times the longer of the active pull
   interval (doubled so, to at most 16 times) and its own last catch-up
   from a lost publication to the next won one (counted up to 3 s).
   While another writer is known and more than 200 of its commits are
   unpublished, each further commit of a database that lost is answered
   up to 20 ms later, after it is durable (a transaction's commit too); the
   wait holds nothing of the database, whose other calls, a conflict
   resolution among them, go on meanwhile. With the default timers on a
   local disk each side so publishes every few seconds while its
   catch-up fits in the other's waits; a database whose backlog grew
   past that (thousands of pending commits) may stay behind until the
   other side's writes pause. These waits only move the next automatic
   cycle: nothing is refused, and what is published, and in which order,
   is unchanged.

   A database keeps its own history; its remote is where it publishes:
     - A database created over a remote may be opened again with remote 0:
       it works as a local database (sync_state 2) and keeps its commits
       pending. Opened over the remote again, its next synchronisation
       publishes them.
     - Its bucket must keep the revision it rests on. When the bucket lost
       it (emptied, or replaced by another), every publication ends in
       conflict with the text "remote bucket no longer holds base revision
       <hex>", tessoradb_database_resolve_conflict_v1 fails with
       data_missing, and the pending commits wait, until the bucket holds
       that revision again.
     - Opened over another database's bucket, a database takes that
       database's content at its next resynchronisation: its own tables
       and rows are gone from it, and its pending commits are replayed on
       the other content. With nothing pending, a synchronisation (manual
       or automatic) just pulls the other content, with no conflict; with
       commits pending it ends in conflict, and resolving it makes the
       move. So never point a database at a bucket other than the one it
       was created over.

   ---- SQL ------------------------------------------------------------------

   Each execute or query call takes one statement: a second one, even
   behind a semicolon, fails with invalid_state ("execute accepts exactly
   one SQL statement", also from a query); semicolons, spaces and comments
   after it are allowed. Transaction control (BEGIN, COMMIT, ROLLBACK,
   SAVEPOINT, RELEASE) fails with transaction_control_sql. Refused with
   invalid_state, because the library keeps one database file in its own
   mode: ATTACH and DETACH, VACUUM (also VACUUM INTO), and the PRAGMAs the
   library sets, journal_mode, locking_mode, mmap_size, page_size,
   synchronous, wal_autocheckpoint and wal_checkpoint, even when they only
   read (tessoradb_connection_checkpoint_v1 checkpoints). Other PRAGMAs
   run: one that sets something through execute, one that reads through
   query. load_extension does not exist.

   ---- Local storage --------------------------------------------------------

   The database's directory holds its local store file, which keeps each
   committed transaction as its statements (about 1 KB for a one-row
   insert) and the pages its image needs, each page a whole 64 KiB piece.
   A page version that a later transaction replaced is deleted in the same
   write unless something can still read it: a synchronisation under way,
   a rebase, or a connection's read snapshot (then it goes with a later
   write). A publication deletes the pieces it no longer needs in the same
   way. Two compaction rules apply, both always: the file is compacted once
   its dead bytes pass both its live bytes and 64 MiB, whatever its size,
   and once it reaches local_compaction_bytes (256 MiB by default) with at
   least as many dead bytes as live ones. So a database that inserts
   100,000 short rows one transaction at a time holds about 110 MB: its
   statements plus the pages it changed, not one page per transaction.
   A bulk load is kept the same way, so it holds much more than the table:
   a million rows of about 30 bytes loaded in 100 transactions leave about
   675 MiB locally, where plain SQLite holds the table in 37 MiB, until a
   synchronisation publishes them. A synchronised writer's file keeps dead
   bytes up to the 64 MiB rule above: 5,000 one-row commits synchronised
   every 250 leave about 62 MiB locally against 1.5 MiB in the bucket.
   Pages the image holds beyond the published base count against
   local_budget_bytes (1 GiB by default); past it a commit fails with
   local_budget_exceeded until a synchronisation publishes them, or, for a
   database without a remote, until it is reopened with a larger budget.
   A transaction that writes more than 32 MiB of pages (a large value, a
   bulk load) keeps its pages, until the next checkpoint, in an unnamed
   file of the database's directory rather than in memory: inserting a
   128 MiB value adds about 1.4 times its size to the process's
   resident memory, beside the host's own copy of it.

   ---- Analytical queries ---------------------------------------------------

   The _with_engine query functions with TESSORADB_QUERY_DUCKDB_V1 run the
   query on DuckDB over the committed state. The library does not contain
   DuckDB: it loads libduckdb.so (1.5.6) on the first such query, from the
   open options' analytical_engine path (flag
   TESSORADB_OPEN_ANALYTICAL_ENGINE_V1), else from the path in the
   environment variable TESSORADB_DUCKDB_LIBRARY, else by the dynamic
   loader's search for "libduckdb.so". Without it such queries fail with
   analytical_engine_unavailable; everything else works.

   DuckDB runs SELECT (also WITH, VALUES and FROM-first forms) and EXPLAIN
   without ANALYZE, and nothing else (write_in_query or invalid_state); it
   has no access to files (read_csv, COPY ... TO: analytical_engine_error).
   It sees a table's column by its declared type, the first rule that fits:
   a type containing INT or BOOL is BIGINT; CHAR, CLOB or TEXT, VARCHAR; no
   type, or BLOB, BLOB; REAL, FLOA or DOUB, DOUBLE; exactly DATE, DATE;
   TIME, TIMESTAMP; DEC or NUM, DOUBLE; anything else VARCHAR. Declare the
   types of the columns DuckDB reads. Result values come back as:
     BOOLEAN                              boolean
     TINYINT to HUGEINT, UTINYINT to      integer (a value beyond int64_t
     UHUGEINT                             fails the query with invalid_state)
     FLOAT, DOUBLE                        real
     VARCHAR                              text
     DATE, TIMESTAMP                      text: "2024-01-02",
                                          "2024-01-02 03:04:05"
     BLOB                                 blob
     NULL                                 null
   A result column of any other type (DECIMAL, TIME, TIMESTAMP WITH TIME
   ZONE, INTERVAL, UUID, LIST, ARRAY, STRUCT, MAP, ENUM, UNION, BIT) fails
   the query with analytical_engine_error: cast it in the query (CAST(x AS
   DOUBLE), CAST(x AS VARCHAR)).

   ---- Records ---------------------------------------------------------------

   Every record is little-endian with natural alignment and no packing; the
   offsets are part of the interface and are checked below, so a change of
   layout fails the build in C and in C++. Every record starts with its u32
   `size`, except TessoraDbSliceV1 and TessoraDbBufferV1.

   Records the host passes in are filled by their init function first and
   then changed field by field; they are read strictly: exact size, known
   kinds and modes, no undefined flag bits, zero reserved and inactive
   fields. Flags are u32 bit sets (flags fields) or u32 values 0 or 1 (has_,
   _present and closed fields); revisions, digests and keys are 32 raw
   bytes (tessoradb_revision_format_v1 turns a revision into text). Text is
   UTF-8 given as (data, length) without a terminating NUL; length 0 is the
   empty text whatever data holds.

   The library's version is in tessoradb_version.h (TESSORADB_VERSION);
   the _v1 functions and records keep their meaning in every version. */
#ifndef TESSORADB_H
#define TESSORADB_H

#include <stddef.h>
#include <stdint.h>

#include "tessoradb/tessoradb_export.h"
#include "tessoradb/tessoradb_runtime.h"

#ifdef __cplusplus
#define TESSORADB_APP_LAYOUT_ASSERT(condition, text) static_assert(condition, text)
#else
#define TESSORADB_APP_LAYOUT_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Checks the size of a record and the offset of one of its fields. */
#define TESSORADB_APP_RECORD_SIZE(type, bytes) \
  TESSORADB_APP_LAYOUT_ASSERT(sizeof(type) == (bytes), #type " has the wrong size")
#define TESSORADB_APP_FIELD_AT(type, field, offset) \
  TESSORADB_APP_LAYOUT_ASSERT(offsetof(type, field) == (offset), #type "." #field " moved")

/* Query engines of the query exports. */
#define TESSORADB_QUERY_SQLITE_V1 0
#define TESSORADB_QUERY_DUCKDB_V1 1

/* TessoraDbValueV1.kind */
#define TESSORADB_VALUE_NULL_V1 1u
#define TESSORADB_VALUE_BOOLEAN_V1 2u
#define TESSORADB_VALUE_INTEGER_V1 3u
#define TESSORADB_VALUE_REAL_V1 4u
#define TESSORADB_VALUE_TEXT_V1 5u
#define TESSORADB_VALUE_BLOB_V1 6u

/* TessoraDbBindingsV1.kind */
#define TESSORADB_BINDINGS_POSITIONAL_V1 1u
#define TESSORADB_BINDINGS_NAMED_V1 2u

/* TessoraDbErrorV1.error_class: the error's class plus one. */
#define TESSORADB_ERROR_CLASS_NONE_V1 0u
#define TESSORADB_ERROR_CLASS_CALLER_V1 1u
#define TESSORADB_ERROR_CLASS_RETRY_V1 2u
#define TESSORADB_ERROR_CLASS_ENVIRONMENT_V1 3u
#define TESSORADB_ERROR_CLASS_INTERNAL_V1 4u

/* TessoraDbOpenOptionsV1.flags (4 is accepted and has no effect). */
#define TESSORADB_OPEN_ENCRYPTION_KEY_V1 1u
#define TESSORADB_OPEN_CLIENT_ID_V1 2u
#define TESSORADB_OPEN_ANALYTICAL_ENGINE_V1 8u

/* TessoraDbSyncPolicyV1.mode */
#define TESSORADB_SYNC_AUTOMATIC_V1 1u
#define TESSORADB_SYNC_MANUAL_V1 2u

/* TessoraDbConnectionOptionsV1.prefetch_mode and checkpoint_mode */
#define TESSORADB_POLICY_AUTOMATIC_V1 1u
#define TESSORADB_POLICY_DISABLED_V1 2u

/* TessoraDbRemoteOptionsV1.flags */
#define TESSORADB_REMOTE_RETENTION_V1 1u

/* TessoraDbReencryptOptionsV1.flags */
#define TESSORADB_REENCRYPT_SOURCE_KEY_V1 1u
#define TESSORADB_REENCRYPT_REVISION_V1 2u

/* TessoraDbSyncResultV1.outcome (0 only before a result is written) */
#define TESSORADB_SYNC_UNCHANGED_V1 1u
#define TESSORADB_SYNC_PUBLISHED_V1 2u
#define TESSORADB_SYNC_PULLED_V1 3u
#define TESSORADB_SYNC_CONFLICT_V1 4u
#define TESSORADB_SYNC_FAILED_V1 5u

TESSORADB_EXTERN_C_BEGIN

/* ---- Byte views, buffers and the error record ------------------------ */

/* Bytes the host lends for one call, passed by value. */
typedef struct TessoraDbSliceV1 {
  const uint8_t* data;
  uint64_t length;
} TessoraDbSliceV1;

/* Bytes the library owns and lends to the host until the buffer (or the
   record holding it) is released, once. Empty is {0, NULL, 0}. The layout
   is TessoraDbRuntimeBufferV1's. */
typedef struct TessoraDbBufferV1 {
  uint64_t token;
  const uint8_t* data;
  uint64_t length;
} TessoraDbBufferV1;

/* error_class 0: no error; else the class plus one: 1 the caller must
   change something, 2 retry later, 3 data or environment, 4 internal.
   code: lower_snake_case ASCII; hint: one imperative sentence. */
typedef struct TessoraDbErrorV1 {
  uint32_t size;
  uint32_t version;
  uint32_t error_class;
  uint32_t reserved0;
  uint64_t reserved1;
  TessoraDbBufferV1 code;
  TessoraDbBufferV1 message;
  TessoraDbBufferV1 hint;
} TessoraDbErrorV1;

/* ---- Values and bindings ------------------------------------------- */

/* Fields the kind does not use must be zero (real_value as a 64-bit word:
   -0.0 is not zero); data is read only for text and blob. */
typedef struct TessoraDbValueV1 {
  uint32_t size;
  uint32_t kind;
  uint32_t boolean_value;
  uint32_t reserved;
  int64_t integer_value;
  double real_value;
  const uint8_t* data;
  uint64_t length;
} TessoraDbValueV1;

/* A named item carries its name byte for byte (":a", "$b" ...); a
   positional item has name_length 0. */
typedef struct TessoraDbBindingV1 {
  uint32_t size;
  uint32_t reserved;
  const char* name;
  uint64_t name_length;
  TessoraDbValueV1 value;
} TessoraDbBindingV1;

/* count items, 72 bytes apart. A null bindings pointer binds nothing. */
typedef struct TessoraDbBindingsV1 {
  uint32_t size;
  uint32_t kind;
  const TessoraDbBindingV1* items;
  uint64_t count;
} TessoraDbBindingsV1;

/* ---- Results ---------------------------------------------------------- */

/* The outcome of a synchronisation (TESSORADB_SYNC_*_V1), from
   tessoradb_database_sync_v1 or handed to the sync hook:
     outcome 1 unchanged  nothing to publish or pull; revision, when
                          has_revision, is the one the database rests on
             2 published  the pending commits are now `revision` in the bucket
             3 pulled     the database moved onto `revision`; first_list
                          names the local transactions replayed on it,
                          second_list those quarantined (set aside because
                          their replay failed; see "Synchronisation" above)
             4 conflict   another copy published first; text says why and
                          revision, when has_revision, is the head it met
             5 failed     an automatic cycle failed; error says why
   Lists are string-list handles of transaction ids (0 for an empty list).
   Release with tessoradb_sync_result_release_v1, which frees the lists, the
   text and the error. */
typedef struct TessoraDbSyncResultV1 {
  uint32_t size;
  uint32_t outcome;
  uint32_t has_revision;
  uint32_t reserved;
  uint8_t revision[32];
  uint64_t first_list;
  uint64_t second_list;
  TessoraDbBufferV1 text;
  TessoraDbErrorV1 error;
} TessoraDbSyncResultV1;

/* changes: rows the statement changed; last_insert_rowid, when
   has_last_insert_rowid, the row id of the last row it inserted. */
typedef struct TessoraDbExecuteResultV1 {
  uint32_t size;
  uint32_t has_last_insert_rowid;
  uint64_t changes;
  int64_t last_insert_rowid;
} TessoraDbExecuteResultV1;

/* The two frame counts of a truncating WAL checkpoint. */
typedef struct TessoraDbCheckpointResultV1 {
  uint32_t size;
  uint32_t log_frames;
  uint32_t checkpointed_frames;
  uint32_t reserved;
} TessoraDbCheckpointResultV1;

/* kind: 1 query, 2 execute. */
typedef struct TessoraDbStatementAdmissionV1 {
  uint32_t size;
  uint32_t kind;
  uint32_t intent;
  uint32_t parameter_count;
} TessoraDbStatementAdmissionV1;

/* base_revision (has_base_revision): the bucket revision the database
   rests on. pending_commits: local commits not yet published.
   held_piece_bytes, piece_budget_bytes: the local copy's pages and the
   budget they must fit in. open_connections: SQLite connections open,
   the database's own included. sync_state: 1 manual, 2 unbound (no
   remote), 3 scheduled, 4 synchronizing, 5 idle, 6 backoff (retrying after
   a failure), 7 conflict (waiting for
   tessoradb_database_resolve_conflict_v1), 8 failed, 9 closed.
   next_sync_delay_ms (has_next_sync_delay): milliseconds to the next
   automatic cycle. conflict_revision (has_conflict_revision): the head a
   lost publication met. */
typedef struct TessoraDbDatabaseStatusV1 {
  uint32_t size;
  uint32_t has_base_revision;
  uint8_t base_revision[32];
  uint64_t pending_commits;
  uint64_t held_piece_bytes;
  uint64_t piece_budget_bytes;
  uint64_t open_connections;
  uint32_t sync_state;
  uint32_t has_next_sync_delay;
  uint64_t next_sync_delay_ms;
  uint32_t has_conflict_revision;
  uint32_t closed;
  uint8_t conflict_revision[32];
} TessoraDbDatabaseStatusV1;

/* The embedded runtime records keep their own headers ({112, 1} and
   {192, 1}) also when the status they describe is absent. */
typedef struct TessoraDbConnectionStatusV1 {
  uint32_t size;
  uint32_t in_transaction;
  uint32_t checkpoint_status_present;
  uint32_t prefetch_status_present;
  uint32_t closed;
  uint32_t reserved;
  TessoraDbRuntimeCheckpointStatusV1 checkpoint;
  TessoraDbRuntimePrefetchStatusV1 prefetch;
} TessoraDbConnectionStatusV1;

/* revision: the snapshot's revision; resident_bytes: the bytes of it held
   locally (pages fetched so far times 65,536). */
typedef struct TessoraDbSnapshotStatusV1 {
  uint32_t size;
  uint32_t closed;
  uint8_t revision[32];
  uint64_t resident_bytes;
} TessoraDbSnapshotStatusV1;

/* retained_revisions (retained_revisions_known): the revisions the bucket
   retains; collection_pending: the retention policy asked for a collection
   not yet done; retention_failures: publications after which the retention
   decision failed (they are otherwise ignored). */
typedef struct TessoraDbRemoteStatusV1 {
  uint32_t size;
  uint32_t retained_revisions_known;
  uint32_t collection_pending;
  uint32_t closed;
  uint64_t retained_revisions;
  uint64_t retention_failures;
} TessoraDbRemoteStatusV1;

/* What a collection did: the bucket's collection floor before and after,
   when present; collection_flag 1 when
   the collection was deferred (another collector held the bucket); the
   head's epoch, the objects retained and the objects deleted. */
typedef struct TessoraDbCollectionReportV1 {
  uint32_t size;
  uint32_t floor_before_present;
  uint32_t floor_after_present;
  uint32_t collection_flag;
  uint8_t floor_before[32];
  uint8_t floor_after[32];
  uint64_t head_epoch;
  uint64_t retained_objects;
  uint64_t deleted_objects;
} TessoraDbCollectionReportV1;

/* published: 1 when this call published the rotated revision into the
   target, 0 when the target already held exactly this rotation. The
   source revision that was rotated and the target's new head; the
   identities (never the keys) of the source key, when
   source_key_identity_present, and of the new key; piece_count: the pages
   of the rotated revision. */
typedef struct TessoraDbKeyRotationReportV1 {
  uint32_t size;
  uint32_t source_key_identity_present;
  uint32_t published;
  uint32_t reserved;
  uint8_t source_revision[32];
  uint8_t target_revision[32];
  uint8_t source_key_identity[32];
  uint8_t target_key_identity[32];
  uint64_t piece_count;
} TessoraDbKeyRotationReportV1;

/* What resolving a conflict did. revision: the revision the database
   rests on afterwards. The lists are string-list handles of local
   transaction ids (0 for an empty list):
     first_transaction_ids        already in the new revision, so not replayed
     second_transaction_ids       replayed on the new revision
     quarantined_transaction_ids  set aside as quarantine records: their
                                  replay failed, their changes are not in
                                  the database (see "Synchronisation" above)
     third_transaction_ids        still queued for replay
   Release with tessoradb_conflict_resolution_release_v1. */
typedef struct TessoraDbConflictResolutionV1 {
  uint32_t size;
  uint32_t reserved;
  uint8_t revision[32];
  uint64_t first_transaction_ids;
  uint64_t second_transaction_ids;
  uint64_t quarantined_transaction_ids;
  uint64_t third_transaction_ids;
} TessoraDbConflictResolutionV1;

/* ---- Options and policies -------------------------------------------- */

/* mode TESSORADB_SYNC_AUTOMATIC_V1 (the default) or _MANUAL_V1. Timers in
   milliseconds, each 1 to 86,400,000 in automatic mode; idle at least
   active, retry_max at least retry_initial. Manual mode ignores them.
   Defaults: outbound_debounce_ms 30 (publish this long after a commit),
   active_pull_interval_ms 200, idle_pull_interval_ms 1,000,
   retry_initial_ms 250, retry_max_ms 30,000 (a failed cycle is retried
   after a delay that grows from the first to the second). */
typedef struct TessoraDbSyncPolicyV1 {
  uint32_t size;
  uint32_t mode;
  uint64_t outbound_debounce_ms;
  uint64_t active_pull_interval_ms;
  uint64_t idle_pull_interval_ms;
  uint64_t retry_initial_ms;
  uint64_t retry_max_ms;
} TessoraDbSyncPolicyV1;

/* Defaults: prefetch_mode and checkpoint_mode TESSORADB_POLICY_AUTOMATIC_V1;
   timeout_ms 5,000 (SQLite's busy timeout, at most 86,400,000; also how
   long a call waits for the database's own synchronisation to let go of it
   before it fails as busy, and how long a synchronisation waits for a
   transaction open on the database to end);
   maximum_rows 1,000,000 (at least 1; a query returning more fails);
   background_target_bytes 0 and memory_budget_bytes 64 MiB (prefetch of
   pages a database over a remote has not fetched yet; read only with
   prefetch_mode 1); soft_limit_bytes 64 MiB and forced_limit_bytes 128 MiB
   (write-ahead log sizes at which a checkpoint is tried and forced; read
   only with checkpoint_mode 1). */
typedef struct TessoraDbConnectionOptionsV1 {
  uint32_t size;
  uint32_t prefetch_mode;
  uint32_t checkpoint_mode;
  uint32_t reserved;
  uint64_t timeout_ms;
  uint64_t maximum_rows;
  uint64_t background_target_bytes;
  uint64_t memory_budget_bytes;
  uint64_t soft_limit_bytes;
  uint64_t forced_limit_bytes;
} TessoraDbConnectionOptionsV1;

/* The host's synchronisation hook, called after every automatic cycle that
   ran (not for tessoradb_database_sync_v1): user_data as given in the open
   options, then a result valid during the call. The hook owns what the
   result holds and releases it (in place or a copy) with
   tessoradb_sync_result_release_v1. It runs on the library's
   synchronisation thread and must not call its own database. */
typedef void (*TessoraDbSyncHookV1)(void* user_data, TessoraDbSyncResultV1* result);

/* Defaults: flags 0; local_budget_bytes 1 GiB (the local copy's pages
   must fit in it), minimum_local_budget_bytes 10 MiB,
   local_compaction_bytes 256 MiB (size at which the local store file is
   compacted); no encryption_key (flag 1: pages and transactions are sealed
   with this AES-256 key, in the directory and in the bucket); no client_id
   (flag 2: the identity this copy publishes under; by default one derived
   from the directory once and kept there); sync_policy and connection as
   their init functions write them; no on_sync hook; no analytical_engine
   (flag 8: the path of libduckdb.so). size 240; the older forms of 192 (no
   hook), 208 (no analytical engine) and 224 bytes are accepted, their
   missing tail taking the defaults. */
typedef struct TessoraDbOpenOptionsV1 {
  uint32_t size;
  uint32_t flags;
  uint64_t local_budget_bytes;
  uint64_t minimum_local_budget_bytes;
  uint64_t local_compaction_bytes;
  uint8_t encryption_key[32];
  TessoraDbSliceV1 client_id;
  TessoraDbSyncPolicyV1 sync_policy;
  TessoraDbConnectionOptionsV1 connection;
  TessoraDbSyncHookV1 on_sync;
  void* on_sync_user_data;
  uint8_t reserved[16];
  TessoraDbSliceV1 analytical_engine;
} TessoraDbOpenOptionsV1;

/* Garbage collection of a bucket: once it retains collect_at revisions
   (default 20), collection keeps the newest keep_last (default 10) and
   deletes what only older ones need. keep_last at least 1 and below
   collect_at. Of each client_id without a kept revision it keeps a copy of
   the newest revision it retires (under "retired/" in the bucket), so that
   a copy stopped between publishing and taking note of it never applies
   its transactions twice; give each copy of a database its own client_id. */
typedef struct TessoraDbRetentionPolicyV1 {
  uint32_t size;
  uint32_t reserved;
  uint64_t keep_last;
  uint64_t collect_at;
} TessoraDbRetentionPolicyV1;

/* Defaults: flags TESSORADB_REMOTE_RETENTION_V1 (retention in force, read
   only with this flag), read_concurrency 32 (1 to 256) and
   write_concurrency 16 (1 to 128) parallel bucket transfers, retention as
   tessoradb_retention_policy_init_v1 writes it. */
typedef struct TessoraDbRemoteOptionsV1 {
  uint32_t size;
  uint32_t flags;
  uint32_t read_concurrency;
  uint32_t write_concurrency;
  TessoraDbRetentionPolicyV1 retention;
} TessoraDbRemoteOptionsV1;

/* new_key: the target's key (always used). Flag
   TESSORADB_REENCRYPT_SOURCE_KEY_V1: source_key opens a sealed source;
   flag TESSORADB_REENCRYPT_REVISION_V1: rotate `revision` instead of the
   source's head. Defaults: all zero. */
typedef struct TessoraDbReencryptOptionsV1 {
  uint32_t size;
  uint32_t flags;
  uint8_t new_key[32];
  uint8_t source_key[32];
  uint8_t revision[32];
} TessoraDbReencryptOptionsV1;

/* ---- Layout checks ------------------------------------------------------ */

TESSORADB_APP_RECORD_SIZE(TessoraDbSliceV1, 16);
TESSORADB_APP_FIELD_AT(TessoraDbSliceV1, length, 8);

TESSORADB_APP_RECORD_SIZE(TessoraDbBufferV1, 24);
TESSORADB_APP_FIELD_AT(TessoraDbBufferV1, data, 8);
TESSORADB_APP_FIELD_AT(TessoraDbBufferV1, length, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbErrorV1, 96);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, version, 4);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, error_class, 8);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, reserved0, 12);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, reserved1, 16);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, code, 24);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, message, 48);
TESSORADB_APP_FIELD_AT(TessoraDbErrorV1, hint, 72);

TESSORADB_APP_RECORD_SIZE(TessoraDbValueV1, 48);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, kind, 4);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, boolean_value, 8);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, reserved, 12);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, integer_value, 16);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, real_value, 24);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, data, 32);
TESSORADB_APP_FIELD_AT(TessoraDbValueV1, length, 40);

TESSORADB_APP_RECORD_SIZE(TessoraDbBindingV1, 72);
TESSORADB_APP_FIELD_AT(TessoraDbBindingV1, reserved, 4);
TESSORADB_APP_FIELD_AT(TessoraDbBindingV1, name, 8);
TESSORADB_APP_FIELD_AT(TessoraDbBindingV1, name_length, 16);
TESSORADB_APP_FIELD_AT(TessoraDbBindingV1, value, 24);

TESSORADB_APP_RECORD_SIZE(TessoraDbBindingsV1, 24);
TESSORADB_APP_FIELD_AT(TessoraDbBindingsV1, kind, 4);
TESSORADB_APP_FIELD_AT(TessoraDbBindingsV1, items, 8);
TESSORADB_APP_FIELD_AT(TessoraDbBindingsV1, count, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbSyncResultV1, 184);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, outcome, 4);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, has_revision, 8);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, reserved, 12);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, revision, 16);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, first_list, 48);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, second_list, 56);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, text, 64);
TESSORADB_APP_FIELD_AT(TessoraDbSyncResultV1, error, 88);

TESSORADB_APP_RECORD_SIZE(TessoraDbExecuteResultV1, 24);
TESSORADB_APP_FIELD_AT(TessoraDbExecuteResultV1, has_last_insert_rowid, 4);
TESSORADB_APP_FIELD_AT(TessoraDbExecuteResultV1, changes, 8);
TESSORADB_APP_FIELD_AT(TessoraDbExecuteResultV1, last_insert_rowid, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbCheckpointResultV1, 16);
TESSORADB_APP_FIELD_AT(TessoraDbCheckpointResultV1, log_frames, 4);
TESSORADB_APP_FIELD_AT(TessoraDbCheckpointResultV1, checkpointed_frames, 8);
TESSORADB_APP_FIELD_AT(TessoraDbCheckpointResultV1, reserved, 12);

TESSORADB_APP_RECORD_SIZE(TessoraDbStatementAdmissionV1, 16);
TESSORADB_APP_FIELD_AT(TessoraDbStatementAdmissionV1, kind, 4);
TESSORADB_APP_FIELD_AT(TessoraDbStatementAdmissionV1, intent, 8);
TESSORADB_APP_FIELD_AT(TessoraDbStatementAdmissionV1, parameter_count, 12);

TESSORADB_APP_RECORD_SIZE(TessoraDbDatabaseStatusV1, 128);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, has_base_revision, 4);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, base_revision, 8);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, pending_commits, 40);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, held_piece_bytes, 48);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, piece_budget_bytes, 56);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, open_connections, 64);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, sync_state, 72);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, has_next_sync_delay, 76);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, next_sync_delay_ms, 80);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, has_conflict_revision, 88);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, closed, 92);
TESSORADB_APP_FIELD_AT(TessoraDbDatabaseStatusV1, conflict_revision, 96);

TESSORADB_APP_RECORD_SIZE(TessoraDbConnectionStatusV1, 328);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, in_transaction, 4);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, checkpoint_status_present, 8);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, prefetch_status_present, 12);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, closed, 16);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, reserved, 20);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, checkpoint, 24);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionStatusV1, prefetch, 136);

TESSORADB_APP_RECORD_SIZE(TessoraDbSnapshotStatusV1, 48);
TESSORADB_APP_FIELD_AT(TessoraDbSnapshotStatusV1, closed, 4);
TESSORADB_APP_FIELD_AT(TessoraDbSnapshotStatusV1, revision, 8);
TESSORADB_APP_FIELD_AT(TessoraDbSnapshotStatusV1, resident_bytes, 40);

TESSORADB_APP_RECORD_SIZE(TessoraDbRemoteStatusV1, 32);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, retained_revisions_known, 4);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, collection_pending, 8);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, closed, 12);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, retained_revisions, 16);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteStatusV1, retention_failures, 24);

TESSORADB_APP_RECORD_SIZE(TessoraDbCollectionReportV1, 104);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, floor_before_present, 4);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, floor_after_present, 8);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, collection_flag, 12);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, floor_before, 16);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, floor_after, 48);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, head_epoch, 80);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, retained_objects, 88);
TESSORADB_APP_FIELD_AT(TessoraDbCollectionReportV1, deleted_objects, 96);

TESSORADB_APP_RECORD_SIZE(TessoraDbKeyRotationReportV1, 152);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, source_key_identity_present, 4);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, published, 8);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, reserved, 12);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, source_revision, 16);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, target_revision, 48);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, source_key_identity, 80);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, target_key_identity, 112);
TESSORADB_APP_FIELD_AT(TessoraDbKeyRotationReportV1, piece_count, 144);

TESSORADB_APP_RECORD_SIZE(TessoraDbConflictResolutionV1, 72);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, reserved, 4);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, revision, 8);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, first_transaction_ids, 40);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, second_transaction_ids, 48);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, quarantined_transaction_ids, 56);
TESSORADB_APP_FIELD_AT(TessoraDbConflictResolutionV1, third_transaction_ids, 64);

TESSORADB_APP_RECORD_SIZE(TessoraDbSyncPolicyV1, 48);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, mode, 4);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, outbound_debounce_ms, 8);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, active_pull_interval_ms, 16);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, idle_pull_interval_ms, 24);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, retry_initial_ms, 32);
TESSORADB_APP_FIELD_AT(TessoraDbSyncPolicyV1, retry_max_ms, 40);

TESSORADB_APP_RECORD_SIZE(TessoraDbConnectionOptionsV1, 64);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, prefetch_mode, 4);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, checkpoint_mode, 8);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, reserved, 12);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, timeout_ms, 16);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, maximum_rows, 24);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, background_target_bytes, 32);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, memory_budget_bytes, 40);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, soft_limit_bytes, 48);
TESSORADB_APP_FIELD_AT(TessoraDbConnectionOptionsV1, forced_limit_bytes, 56);

TESSORADB_APP_RECORD_SIZE(TessoraDbOpenOptionsV1, 240);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, flags, 4);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, local_budget_bytes, 8);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, minimum_local_budget_bytes, 16);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, local_compaction_bytes, 24);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, encryption_key, 32);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, client_id, 64);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, sync_policy, 80);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, connection, 128);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, on_sync, 192);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, on_sync_user_data, 200);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, reserved, 208);
TESSORADB_APP_FIELD_AT(TessoraDbOpenOptionsV1, analytical_engine, 224);

TESSORADB_APP_RECORD_SIZE(TessoraDbRetentionPolicyV1, 24);
TESSORADB_APP_FIELD_AT(TessoraDbRetentionPolicyV1, reserved, 4);
TESSORADB_APP_FIELD_AT(TessoraDbRetentionPolicyV1, keep_last, 8);
TESSORADB_APP_FIELD_AT(TessoraDbRetentionPolicyV1, collect_at, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbRemoteOptionsV1, 40);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteOptionsV1, flags, 4);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteOptionsV1, read_concurrency, 8);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteOptionsV1, write_concurrency, 12);
TESSORADB_APP_FIELD_AT(TessoraDbRemoteOptionsV1, retention, 16);

TESSORADB_APP_RECORD_SIZE(TessoraDbReencryptOptionsV1, 104);
TESSORADB_APP_FIELD_AT(TessoraDbReencryptOptionsV1, flags, 4);
TESSORADB_APP_FIELD_AT(TessoraDbReencryptOptionsV1, new_key, 8);
TESSORADB_APP_FIELD_AT(TessoraDbReencryptOptionsV1, source_key, 40);
TESSORADB_APP_FIELD_AT(TessoraDbReencryptOptionsV1, revision, 72);

/* ---- Versions, errors, buffers ---------------------------------------- */

/* Both 1. */
TESSORADB_EXPORT uint32_t tessoradb_application_abi_version_v1(void);
/* The version of the application layer behind these functions: 1. */
TESSORADB_EXPORT uint32_t tessoradb_c_sdk_version_v1(void);

/* Writes the empty record {96, 1, zeros}; null is ignored. */
TESSORADB_EXPORT void tessoradb_error_init_v1(TessoraDbErrorV1* error);
TESSORADB_EXPORT uint32_t tessoradb_error_size_v1(void);
/* Releases the three buffers and empties the record: 0, or 1 when a buffer
   could not be released (the record is emptied all the same) or the header
   is not {96, 1} (the record is left untouched). Null gives 0. */
TESSORADB_EXPORT int32_t tessoradb_error_release_v1(TessoraDbErrorV1* error);
/* Releases one buffer and zeroes the structure, also when its token is not
   a live buffer (then 1). Null and the empty buffer give 0. */
TESSORADB_EXPORT int32_t tessoradb_buffer_release_v1(TessoraDbBufferV1* buffer);
/* 1 while the calling thread runs a host storage callback, where the close
   exports refuse to run. */
TESSORADB_EXPORT int32_t tessoradb_internal_storage_callback_active_v1(void);

/* ---- Record helpers: init writes the size and the defaults (every other
   byte zero; null is ignored), size returns the size. ------------------- */

TESSORADB_EXPORT void tessoradb_value_init_v1(TessoraDbValueV1* value);
TESSORADB_EXPORT uint32_t tessoradb_value_size_v1(void);
TESSORADB_EXPORT void tessoradb_binding_init_v1(TessoraDbBindingV1* binding);
TESSORADB_EXPORT uint32_t tessoradb_binding_size_v1(void);
TESSORADB_EXPORT void tessoradb_bindings_init_v1(TessoraDbBindingsV1* bindings);
TESSORADB_EXPORT uint32_t tessoradb_bindings_size_v1(void);

TESSORADB_EXPORT void tessoradb_open_options_init_v1(TessoraDbOpenOptionsV1* options);
TESSORADB_EXPORT uint32_t tessoradb_open_options_size_v1(void);
TESSORADB_EXPORT void tessoradb_sync_policy_init_v1(TessoraDbSyncPolicyV1* policy);
TESSORADB_EXPORT uint32_t tessoradb_sync_policy_size_v1(void);
TESSORADB_EXPORT void tessoradb_connection_options_init_v1(TessoraDbConnectionOptionsV1* options);
TESSORADB_EXPORT uint32_t tessoradb_connection_options_size_v1(void);
TESSORADB_EXPORT void tessoradb_remote_options_init_v1(TessoraDbRemoteOptionsV1* options);
TESSORADB_EXPORT uint32_t tessoradb_remote_options_size_v1(void);
TESSORADB_EXPORT void tessoradb_retention_policy_init_v1(TessoraDbRetentionPolicyV1* policy);
TESSORADB_EXPORT uint32_t tessoradb_retention_policy_size_v1(void);
TESSORADB_EXPORT void tessoradb_reencrypt_options_init_v1(TessoraDbReencryptOptionsV1* options);
TESSORADB_EXPORT uint32_t tessoradb_reencrypt_options_size_v1(void);

TESSORADB_EXPORT void tessoradb_execute_result_init_v1(TessoraDbExecuteResultV1* result);
TESSORADB_EXPORT uint32_t tessoradb_execute_result_size_v1(void);
TESSORADB_EXPORT void tessoradb_checkpoint_result_init_v1(TessoraDbCheckpointResultV1* result);
TESSORADB_EXPORT uint32_t tessoradb_checkpoint_result_size_v1(void);
TESSORADB_EXPORT void tessoradb_statement_admission_init_v1(
    TessoraDbStatementAdmissionV1* admission);
TESSORADB_EXPORT uint32_t tessoradb_statement_admission_size_v1(void);
TESSORADB_EXPORT void tessoradb_database_status_init_v1(TessoraDbDatabaseStatusV1* status);
TESSORADB_EXPORT uint32_t tessoradb_database_status_size_v1(void);
TESSORADB_EXPORT void tessoradb_connection_status_init_v1(TessoraDbConnectionStatusV1* status);
TESSORADB_EXPORT uint32_t tessoradb_connection_status_size_v1(void);
TESSORADB_EXPORT void tessoradb_snapshot_status_init_v1(TessoraDbSnapshotStatusV1* status);
TESSORADB_EXPORT uint32_t tessoradb_snapshot_status_size_v1(void);
TESSORADB_EXPORT void tessoradb_remote_status_init_v1(TessoraDbRemoteStatusV1* status);
TESSORADB_EXPORT uint32_t tessoradb_remote_status_size_v1(void);
TESSORADB_EXPORT void tessoradb_collection_report_init_v1(TessoraDbCollectionReportV1* report);
TESSORADB_EXPORT uint32_t tessoradb_collection_report_size_v1(void);
TESSORADB_EXPORT void tessoradb_key_rotation_report_init_v1(TessoraDbKeyRotationReportV1* report);
TESSORADB_EXPORT uint32_t tessoradb_key_rotation_report_size_v1(void);
TESSORADB_EXPORT void tessoradb_sync_result_init_v1(TessoraDbSyncResultV1* result);
TESSORADB_EXPORT uint32_t tessoradb_sync_result_size_v1(void);
TESSORADB_EXPORT void tessoradb_conflict_resolution_init_v1(
    TessoraDbConflictResolutionV1* resolution);
TESSORADB_EXPORT uint32_t tessoradb_conflict_resolution_size_v1(void);

/* Frees the record's string lists and buffers and writes its initial
   contents, also when something could not be freed (then 1). A size field
   other than the record's gives 1 and leaves the record untouched; null
   and an already released record give 0. */
TESSORADB_EXPORT int32_t tessoradb_sync_result_release_v1(TessoraDbSyncResultV1* result);
/* The same for a conflict resolution and its four lists. */
TESSORADB_EXPORT int32_t tessoradb_conflict_resolution_release_v1(
    TessoraDbConflictResolutionV1* resolution);

/* ---- String lists ------------------------------------------------------ */

/* The number of texts; list 0 is the empty list. */
TESSORADB_EXPORT int32_t tessoradb_string_list_count_v1(uint64_t list, uint64_t* count,
                                                        TessoraDbErrorV1* error);
/* Borrows text `index` (an empty text is {NULL, 0}); the bytes stay valid
   until the record owning the list is released. */
TESSORADB_EXPORT int32_t tessoradb_string_list_get_v1(uint64_t list, uint64_t index,
                                                      TessoraDbSliceV1* value,
                                                      TessoraDbErrorV1* error);

/* ---- Rows -------------------------------------------------------------- */

/* A rows handle holds one materialised result: its rows and one list of
   column names. Names, texts and blobs are lent out of the result (an
   empty one as {NULL, 0}, never NUL-terminated) and stay valid until the
   handle is released; closing or releasing the database, connection,
   snapshot or transaction that produced it does not affect it. Every
   handle must be released exactly once. Indexes start at 0. */
TESSORADB_EXPORT int32_t tessoradb_rows_row_count_v1(uint64_t rows, uint64_t* count,
                                                     TessoraDbErrorV1* error);
/* The number of values in row `row_index`. */
TESSORADB_EXPORT int32_t tessoradb_rows_column_count_v1(uint64_t rows, uint64_t row_index,
                                                        uint64_t* count,
                                                        TessoraDbErrorV1* error);
/* The number of column names, also for a result without rows. */
TESSORADB_EXPORT int32_t tessoradb_rows_column_name_count_v1(uint64_t rows, uint64_t* count,
                                                             TessoraDbErrorV1* error);
/* Borrows the name of column `column_index`. */
TESSORADB_EXPORT int32_t tessoradb_rows_column_name_v1(uint64_t rows, uint64_t column_index,
                                                       TessoraDbSliceV1* name,
                                                       TessoraDbErrorV1* error);
/* value_size must be sizeof(TessoraDbValueV1). On failure past the size
   check the record holds a null value. */
TESSORADB_EXPORT int32_t tessoradb_rows_value_v1(uint64_t rows, uint64_t row_index,
                                                 uint64_t column_index, TessoraDbValueV1* value,
                                                 uint32_t value_size, TessoraDbErrorV1* error);
/* Frees the result: every name, text and blob read from it becomes
   invalid. */
TESSORADB_EXPORT int32_t tessoradb_rows_release_v1(uint64_t rows, TessoraDbErrorV1* error);

/* ---- Revision text ------------------------------------------------------ */

/* Reads exactly 64 hexadecimal characters, either case, nothing around
   them, into 32 bytes. The output is zeroed first and written only when
   the whole text is valid. */
TESSORADB_EXPORT int32_t tessoradb_revision_parse_v1(TessoraDbSliceV1 text, uint8_t* revision,
                                                     TessoraDbErrorV1* error);
/* Writes the 32 bytes as 64 lowercase hexadecimal characters (no NUL) into
   a new buffer the caller releases with tessoradb_buffer_release_v1. */
TESSORADB_EXPORT int32_t tessoradb_revision_format_v1(const uint8_t* revision,
                                                      TessoraDbBufferV1* text,
                                                      TessoraDbErrorV1* error);

/* ---- Remotes ------------------------------------------------------------
   A remote is one bucket: a directory, or storage the host serves through a
   runtime bucket adapter. Databases and snapshots opened over it keep it
   from closing; close it after them, then release it. Exports that lock a
   registry or an owner refuse a thread inside a host storage callback. */

/* The bucket in the directory `path`. A directory that does not exist is
   made, with its missing parents, as a new empty bucket: a mistyped path
   gives an empty bucket, never an error (a database already published
   elsewhere then meets "remote bucket no longer holds base revision"; see
   "Synchronisation" above). Null options: retention keep_last 10,
   collect_at 20; concurrency 32 read, 16 write. */
TESSORADB_EXPORT int32_t tessoradb_remote_from_directory_v1(TessoraDbSliceV1 path,
                                                            const TessoraDbRemoteOptionsV1* options,
                                                            uint64_t* remote,
                                                            TessoraDbErrorV1* error);
/* The 104-byte table is copied; its context and callbacks must stay valid
   until the remote is closed. */
TESSORADB_EXPORT int32_t tessoradb_remote_from_storage_v1(
    const TessoraDbRuntimeBucketAdapterV1* adapter, const TessoraDbRemoteOptionsV1* options,
    uint64_t* remote, TessoraDbErrorV1* error);
/* A closed remote reports closed 1 and zeros. */
TESSORADB_EXPORT int32_t tessoradb_remote_status_v1(uint64_t remote,
                                                    TessoraDbRemoteStatusV1* status,
                                                    uint32_t status_size, TessoraDbErrorV1* error);
/* Collects the bucket's garbage now: keeps the newest policy->keep_last
   revisions and deletes the objects that only older ones need. policy must
   not be null; report_size is sizeof(TessoraDbCollectionReportV1). */
TESSORADB_EXPORT int32_t tessoradb_remote_collect_v1(uint64_t remote,
                                                     const TessoraDbRetentionPolicyV1* policy,
                                                     TessoraDbCollectionReportV1* report,
                                                     uint32_t report_size,
                                                     TessoraDbErrorV1* error);
/* Finishes a collection an earlier process left unfinished. */
TESSORADB_EXPORT int32_t tessoradb_remote_recover_abandoned_collection_v1(
    uint64_t remote, TessoraDbCollectionReportV1* report, uint32_t report_size,
    TessoraDbErrorV1* error);
/* Idempotent; refused while databases or snapshots over it are open. */
TESSORADB_EXPORT int32_t tessoradb_remote_close_v1(uint64_t remote, TessoraDbErrorV1* error);
/* Only once closed and unborrowed. */
TESSORADB_EXPORT int32_t tessoradb_remote_release_v1(uint64_t remote, TessoraDbErrorV1* error);

/* Copies a revision of the source remote's bucket (the head, or
   options->revision with TESSORADB_REENCRYPT_REVISION_V1) into the target's,
   sealed with options->new_key; a sealed source is read with
   options->source_key (TESSORADB_REENCRYPT_SOURCE_KEY_V1). The two handles
   must differ and both remotes be open; both stay locked for the whole copy
   and are left open. Repeating a rotation the target already holds
   succeeds with published 0. report_size must be
   sizeof(TessoraDbKeyRotationReportV1); on failure the report holds only its
   size. */
TESSORADB_EXPORT int32_t tessoradb_admin_reencrypt_v1(uint64_t source_remote,
                                                      uint64_t target_remote,
                                                      const TessoraDbReencryptOptionsV1* options,
                                                      TessoraDbKeyRotationReportV1* report,
                                                      uint32_t report_size,
                                                      TessoraDbErrorV1* error);

/* ---- Databases ----------------------------------------------------------
   Remote 0 opens a local database. Close refuses while a transaction or an
   explicit connection is open; release only after close. */

/* Opens the database whose directory is `path`, creating the directory
   and its missing parents. remote 0 gives a local database that never
   synchronises; over a remote the database follows the bucket: opening
   installs the bucket's head revision, and the sync policy of the options
   applies (automatic by default). Null options take the defaults of
   tessoradb_open_options_init_v1. The directory keeps the client identity
   (given in the options, else derived once from the directory), the key
   identity and the engine profile it was created with; opening it with
   others fails with invalid_state. SQLite is first opened by the first
   SQL call. *database is 0 after a failure. */
TESSORADB_EXPORT int32_t tessoradb_open_v1(TessoraDbSliceV1 path, uint64_t remote,
                                           const TessoraDbOpenOptionsV1* options,
                                           uint64_t* database, TessoraDbErrorV1* error);
/* Null options: as tessoradb_connection_options_init_v1 fills them. */
TESSORADB_EXPORT int32_t tessoradb_database_connect_v1(uint64_t database,
                                                       const TessoraDbConnectionOptionsV1* options,
                                                       uint64_t* connection,
                                                       TessoraDbErrorV1* error);
/* Ends the database: its synchronisation stops and SQLite is closed.
   Refused while a transaction or a connection of it is open, and on a
   thread inside a host storage callback. */
TESSORADB_EXPORT int32_t tessoradb_database_close_v1(uint64_t database, TessoraDbErrorV1* error);
/* Frees the handle of a closed database. */
TESSORADB_EXPORT int32_t tessoradb_database_release_v1(uint64_t database, TessoraDbErrorV1* error);

/* ---- Connections --------------------------------------------------------
   Closing a connection gives its database its place back; release only
   after close. */

/* A closed connection reports closed 1, not in a transaction, and both
   images holding only their headers. */
TESSORADB_EXPORT int32_t tessoradb_connection_status_v1(uint64_t connection,
                                                        TessoraDbConnectionStatusV1* status,
                                                        uint32_t status_size,
                                                        TessoraDbErrorV1* error);
/* A truncating checkpoint of the connection's write-ahead log. */
TESSORADB_EXPORT int32_t tessoradb_connection_checkpoint_v1(uint64_t connection,
                                                            TessoraDbCheckpointResultV1* result,
                                                            uint32_t result_size,
                                                            TessoraDbErrorV1* error);
/* Closes the connection; refused while it has a transaction open. */
TESSORADB_EXPORT int32_t tessoradb_connection_close_v1(uint64_t connection,
                                                       TessoraDbErrorV1* error);
/* Frees the handle of a closed connection. */
TESSORADB_EXPORT int32_t tessoradb_connection_release_v1(uint64_t connection,
                                                         TessoraDbErrorV1* error);

/* ---- Transactions -------------------------------------------------------
   One open transaction per database or connection, which refuses its other
   work until the transaction ends or is released. */

#define TESSORADB_TRANSACTION_DEFERRED_V1 1u
#define TESSORADB_TRANSACTION_IMMEDIATE_V1 2u
#define TESSORADB_TRANSACTION_EXCLUSIVE_V1 3u

/* Begins a transaction on the database's own connection: mode
   TESSORADB_TRANSACTION_DEFERRED_V1, _IMMEDIATE_V1 or _EXCLUSIVE_V1, as
   SQLite's BEGIN. *transaction is 0 after a failure. */
TESSORADB_EXPORT int32_t tessoradb_database_transaction_begin_v1(uint64_t database, uint32_t mode,
                                                                 uint64_t* transaction,
                                                                 TessoraDbErrorV1* error);
/* The same on a connection. */
TESSORADB_EXPORT int32_t tessoradb_connection_transaction_begin_v1(uint64_t connection,
                                                                   uint32_t mode,
                                                                   uint64_t* transaction,
                                                                   TessoraDbErrorV1* error);
/* Committing a committed transaction succeeds and issues nothing. */
TESSORADB_EXPORT int32_t tessoradb_transaction_commit_v1(uint64_t transaction,
                                                         TessoraDbErrorV1* error);
/* Rolling back an ended transaction succeeds and issues nothing. */
TESSORADB_EXPORT int32_t tessoradb_transaction_rollback_v1(uint64_t transaction,
                                                           TessoraDbErrorV1* error);
/* Rolls an open transaction back, then frees its owner and the handle; a
   failed rollback is reported, the handle is gone all the same and the
   owner's next operation rolls back first. */
TESSORADB_EXPORT int32_t tessoradb_transaction_release_v1(uint64_t transaction,
                                                          TessoraDbErrorV1* error);
/* 1 while SQLite still holds the transaction, else 0. */
TESSORADB_EXPORT int32_t tessoradb_transaction_state_v1(uint64_t transaction, uint32_t* state,
                                                        TessoraDbErrorV1* error);

/* ---- Snapshots ----------------------------------------------------------
   A read-only view of one retained revision of a remote's bucket, in a local
   directory of its own; it keeps its remote from closing until it closes. */

/* Opens a read-only snapshot of `revision` (32 bytes, a revision the
   remote's bucket still retains) in the local directory `path`, created
   with its parents when missing. Null options take the defaults. */
TESSORADB_EXPORT int32_t tessoradb_open_revision_v1(TessoraDbSliceV1 path,
                                                    const uint8_t* revision, uint64_t remote,
                                                    const TessoraDbOpenOptionsV1* options,
                                                    uint64_t* snapshot, TessoraDbErrorV1* error);
/* A closed snapshot reports the resident bytes it held when it closed. */
TESSORADB_EXPORT int32_t tessoradb_snapshot_status_v1(uint64_t snapshot,
                                                      TessoraDbSnapshotStatusV1* status,
                                                      uint32_t status_size,
                                                      TessoraDbErrorV1* error);
/* Ends the snapshot; its remote may close once every snapshot and
   database over it is closed. */
TESSORADB_EXPORT int32_t tessoradb_snapshot_close_v1(uint64_t snapshot, TessoraDbErrorV1* error);
/* Frees the handle of a closed snapshot. */
TESSORADB_EXPORT int32_t tessoradb_snapshot_release_v1(uint64_t snapshot,
                                                       TessoraDbErrorV1* error);

/* ---- SQL classification --------------------------------------------------
   How one SQL text is classified, without running it: kind 1 for a query,
   2 for an execute; the parameter count SQLite reports; the result column
   names as a rows handle with no rows (none for an execute), which the
   caller releases; the admission {16, kind, intent, parameter count}, intent
   2 (kind 2, no parameter count) for ATTACH, DETACH or a PRAGMA that may
   write. Transaction-control SQL is refused. While a database or connection
   has a transaction open, classifying through the owner itself is refused;
   the transaction's members classify on the owner's connection instead, and
   refuse a transaction that is committed, rolled back or that SQLite has
   left. A database's admission is asked through a transaction on it.
   Outputs are cleared before anything is checked. */

/* *kind: 1 query, 2 execute. */
TESSORADB_EXPORT int32_t tessoradb_database_statement_kind_v1(uint64_t database,
                                                              TessoraDbSliceV1 sql,
                                                              uint32_t* kind,
                                                              TessoraDbErrorV1* error);
/* The kind and the number of parameters. */
TESSORADB_EXPORT int32_t tessoradb_database_statement_info_v1(uint64_t database,
                                                              TessoraDbSliceV1 sql,
                                                              uint32_t* kind,
                                                              uint32_t* parameter_count,
                                                              TessoraDbErrorV1* error);
/* The kind, the number of parameters and, in *rows, the result's column
   names (a rows handle without rows, also for an execute; release it). */
TESSORADB_EXPORT int32_t tessoradb_database_statement_metadata_v1(
    uint64_t database, TessoraDbSliceV1 sql, uint32_t* kind, uint32_t* parameter_count,
    uint64_t* rows, TessoraDbErrorV1* error);
/* The same three on a connection. */
TESSORADB_EXPORT int32_t tessoradb_connection_statement_kind_v1(uint64_t connection,
                                                                TessoraDbSliceV1 sql,
                                                                uint32_t* kind,
                                                                TessoraDbErrorV1* error);
/* The kind and the number of parameters, on a connection. */
TESSORADB_EXPORT int32_t tessoradb_connection_statement_info_v1(uint64_t connection,
                                                                TessoraDbSliceV1 sql,
                                                                uint32_t* kind,
                                                                uint32_t* parameter_count,
                                                                TessoraDbErrorV1* error);
/* The kind, the number of parameters and the column names, on a
   connection. */
TESSORADB_EXPORT int32_t tessoradb_connection_statement_metadata_v1(
    uint64_t connection, TessoraDbSliceV1 sql, uint32_t* kind, uint32_t* parameter_count,
    uint64_t* rows, TessoraDbErrorV1* error);
/* The admission record {16, kind, intent, parameter count} of the SQL on
   a connection. */
TESSORADB_EXPORT int32_t tessoradb_connection_statement_admission_v1(
    uint64_t connection, TessoraDbSliceV1 sql, TessoraDbStatementAdmissionV1* admission,
    uint32_t admission_size, TessoraDbErrorV1* error);
/* The same four through a transaction, on its owner's connection. */
TESSORADB_EXPORT int32_t tessoradb_transaction_statement_kind_v1(uint64_t transaction,
                                                                 TessoraDbSliceV1 sql,
                                                                 uint32_t* kind,
                                                                 TessoraDbErrorV1* error);
/* The kind and the number of parameters, through a transaction. */
TESSORADB_EXPORT int32_t tessoradb_transaction_statement_info_v1(uint64_t transaction,
                                                                 TessoraDbSliceV1 sql,
                                                                 uint32_t* kind,
                                                                 uint32_t* parameter_count,
                                                                 TessoraDbErrorV1* error);
/* The kind, the number of parameters and the column names, through a
   transaction. */
TESSORADB_EXPORT int32_t tessoradb_transaction_statement_metadata_v1(
    uint64_t transaction, TessoraDbSliceV1 sql, uint32_t* kind, uint32_t* parameter_count,
    uint64_t* rows, TessoraDbErrorV1* error);
/* The admission record, through a transaction. */
TESSORADB_EXPORT int32_t tessoradb_transaction_statement_admission_v1(
    uint64_t transaction, TessoraDbSliceV1 sql, TessoraDbStatementAdmissionV1* admission,
    uint32_t admission_size, TessoraDbErrorV1* error);

/* ---- Statement execution and queries -------------------------------------
   One statement with optional bindings (null binds nothing). An execute runs
   only mutating SQL and fills the execute result {24, has_last_insert_rowid,
   changes, last_insert_rowid}; on failure the record holds its initial
   contents once its pointer and size passed. A query runs only read-only SQL
   and hands out a rows handle the caller releases; on failure the output
   holds 0. The engine is TESSORADB_QUERY_SQLITE_V1 or TESSORADB_QUERY_DUCKDB_V1;
   the forms without an engine use SQLite. DuckDB reads the committed state,
   so it is refused inside a transaction. Transaction-control SQL is refused.
   While a database or connection has a transaction open, its statements go
   through the transaction; a transaction that SQLite has left ends, and frees
   its owner. Outputs are checked before the other arguments. */

/* Runs one statement that writes (INSERT, UPDATE, DELETE, CREATE ...)
   on the database's own connection; it commits at once, outside a
   transaction. */
TESSORADB_EXPORT int32_t tessoradb_database_execute_v1(uint64_t database, TessoraDbSliceV1 sql,
                                                       const TessoraDbBindingsV1* bindings,
                                                       TessoraDbExecuteResultV1* out_result,
                                                       uint32_t out_result_size,
                                                       TessoraDbErrorV1* error);
/* The same on a connection. */
TESSORADB_EXPORT int32_t tessoradb_connection_execute_v1(uint64_t connection,
                                                         TessoraDbSliceV1 sql,
                                                         const TessoraDbBindingsV1* bindings,
                                                         TessoraDbExecuteResultV1* out_result,
                                                         uint32_t out_result_size,
                                                         TessoraDbErrorV1* error);
/* The same inside a transaction; it commits with the transaction. */
TESSORADB_EXPORT int32_t tessoradb_transaction_execute_v1(uint64_t transaction,
                                                          TessoraDbSliceV1 sql,
                                                          const TessoraDbBindingsV1* bindings,
                                                          TessoraDbExecuteResultV1* out_result,
                                                          uint32_t out_result_size,
                                                          TessoraDbErrorV1* error);
/* Runs one read-only statement on SQLite and hands out all its rows in
   *out_rows (more than the connection's maximum_rows fail with
   result_limit_exceeded). */
TESSORADB_EXPORT int32_t tessoradb_database_query_v1(uint64_t database, TessoraDbSliceV1 sql,
                                                     const TessoraDbBindingsV1* bindings,
                                                     uint64_t* out_rows, TessoraDbErrorV1* error);
/* The same on a connection. */
TESSORADB_EXPORT int32_t tessoradb_connection_query_v1(uint64_t connection, TessoraDbSliceV1 sql,
                                                       const TessoraDbBindingsV1* bindings,
                                                       uint64_t* out_rows,
                                                       TessoraDbErrorV1* error);
/* The same inside a transaction, which sees its own writes. */
TESSORADB_EXPORT int32_t tessoradb_transaction_query_v1(uint64_t transaction,
                                                        TessoraDbSliceV1 sql,
                                                        const TessoraDbBindingsV1* bindings,
                                                        uint64_t* out_rows,
                                                        TessoraDbErrorV1* error);
/* The same on the snapshot's revision. */
TESSORADB_EXPORT int32_t tessoradb_snapshot_query_v1(uint64_t snapshot, TessoraDbSliceV1 sql,
                                                     const TessoraDbBindingsV1* bindings,
                                                     uint64_t* out_rows, TessoraDbErrorV1* error);
/* A query on the engine chosen, TESSORADB_QUERY_SQLITE_V1 or
   TESSORADB_QUERY_DUCKDB_V1 (see "Analytical queries" above); the three
   forms below do the same on a connection, a transaction (SQLite only)
   and a snapshot. */
TESSORADB_EXPORT int32_t tessoradb_database_query_with_engine_v1(
    uint64_t database, TessoraDbSliceV1 sql, const TessoraDbBindingsV1* bindings, uint32_t engine,
    uint64_t* out_rows, TessoraDbErrorV1* error);
/* The same on a connection. */
TESSORADB_EXPORT int32_t tessoradb_connection_query_with_engine_v1(
    uint64_t connection, TessoraDbSliceV1 sql, const TessoraDbBindingsV1* bindings,
    uint32_t engine, uint64_t* out_rows, TessoraDbErrorV1* error);
/* The same inside a transaction; DuckDB reads only committed state, so
   it is refused here. */
TESSORADB_EXPORT int32_t tessoradb_transaction_query_with_engine_v1(
    uint64_t transaction, TessoraDbSliceV1 sql, const TessoraDbBindingsV1* bindings,
    uint32_t engine, uint64_t* out_rows, TessoraDbErrorV1* error);
/* The same on a snapshot's revision. */
TESSORADB_EXPORT int32_t tessoradb_snapshot_query_with_engine_v1(
    uint64_t snapshot, TessoraDbSliceV1 sql, const TessoraDbBindingsV1* bindings, uint32_t engine,
    uint64_t* out_rows, TessoraDbErrorV1* error);

/* ---- Database status and synchronisation -------------------------------
   Status answers for a closed database too (sync_state 9, closed 1, no
   delay, no connections, the figures read when it closed). The other four
   refuse a closed database and one with an open transaction. None may be
   called from inside the database's own synchronisation hook. Each record
   output is set to its initial contents before anything else is checked. */

/* Where the database stands: its base revision, pending commits, local
   piece bytes and budget, open connections, synchronisation state, the
   delay to the next automatic cycle and the revision a conflict met. */
TESSORADB_EXPORT int32_t tessoradb_database_status_v1(uint64_t database,
                                                      TessoraDbDatabaseStatusV1* status,
                                                      uint32_t status_size,
                                                      TessoraDbErrorV1* error);
/* Synchronises now: publishes the pending commits, or, with none pending,
   pulls the bucket's newer head. The result's outcome is 1 unchanged,
   2 published, 3 pulled (first_list: the local transactions replayed on
   the pulled revision, second_list: those quarantined) or 4 conflict (text:
   the reason; the publication was lost: see
   tessoradb_database_resolve_conflict_v1). A failure returns 1 with the
   result at its initial contents (outcome 0); outcome 5 (failed) reaches
   only the sync hook, from automatic cycles. Release the result with
   tessoradb_sync_result_release_v1. Needs a database opened over a remote
   (else remote_required). Over a remote opened from a directory, a
   collection whose collector is gone is first ended as
   tessoradb_remote_recover_abandoned_collection_v1 would (a resolution and
   an automatic cycle do the same); one whose collector still runs defers
   the sync. */
TESSORADB_EXPORT int32_t tessoradb_database_sync_v1(uint64_t database,
                                                    TessoraDbSyncResultV1* result,
                                                    uint32_t result_size,
                                                    TessoraDbErrorV1* error);
/* Installs the policy and answers the status it leads to. */
TESSORADB_EXPORT int32_t tessoradb_database_set_sync_policy_v1(
    uint64_t database, const TessoraDbSyncPolicyV1* policy, TessoraDbDatabaseStatusV1* status,
    uint32_t status_size, TessoraDbErrorV1* error);
/* Brings the database onto the remote's revision and replays its local
   transactions there; replays that fail are set aside as quarantine
   records. Release with tessoradb_conflict_resolution_release_v1. */
TESSORADB_EXPORT int32_t tessoradb_database_resolve_conflict_v1(
    uint64_t database, TessoraDbConflictResolutionV1* resolution, uint32_t resolution_size,
    TessoraDbErrorV1* error);
/* Discards the quarantine records; *cleared is how many there were (0
   after any failure). */
TESSORADB_EXPORT int32_t tessoradb_database_clear_quarantine_records_v1(uint64_t database,
                                                                        uint64_t* cleared,
                                                                        TessoraDbErrorV1* error);

TESSORADB_EXTERN_C_END

#undef TESSORADB_APP_FIELD_AT
#undef TESSORADB_APP_RECORD_SIZE
#undef TESSORADB_APP_LAYOUT_ASSERT

#endif
