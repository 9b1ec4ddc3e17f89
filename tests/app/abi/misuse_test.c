/* Misuse of every handle family of the application interface, through the
   library alone: remotes, databases, connections, transactions, snapshots,
   rows and string lists, and the records they take and fill, among them
   statements and queries, status, synchronisation, conflict resolution and
   re-encryption. Each family meets a zero handle, a handle never given, one
   of another kind, a released one, null and wrongly sized outputs and
   inputs, and calls after close or in the wrong order; a database meets
   calls from its own synchronisation hook, and the owners meet calls made
   inside a host storage callback. Every row must answer 1 with its class,
   code and message in the error record, also without a record, and leave
   the live handles it names usable: the program ends by using each of them
   and releasing everything in order. */
#define _XOPEN_SOURCE 700

#include <stdatomic.h>
#include <time.h>

#include "app_host_checks.h"

/* Nonzero on purpose: a zero handle has its own message ("must be nonzero"), so this value gets
   past that test and reaches the lookup, where the rows expect "handle is invalid or released". */
#define UNKNOWN (UINT64_MAX - 1)

/* Shared record for the setup, the hook and storage checks and the final use. main initialises it
   before make_handles passes it on. The row functions do not touch it: they report into the record
   handed to them as `e`. */
static TessoraDbErrorV1 error;

/* ---- The handles the rows name ------------------------------------------ */

static uint64_t remote;          /* over the bucket holding one revision */
/* The handle still resolves after the close, so rows on it expect `remote_closed` rather than the
   "invalid or released" answer that `released_remote` gets. */
static uint64_t closed_remote;   /* closed, not released */
/* The handle no longer resolves, so status, a second release, an open over it and re-encryption
   from it expect the same answer as for a handle that was not given out. */
static uint64_t released_remote; /* closed and released */
/* Must stay empty until check_status_sync_and_rotation: its first rotation is expected to publish
   and its second is not, which holds only if no refused re-encryption row has written here. */
static uint64_t target_remote;   /* over an empty bucket of its own */

/* Stays open with `connection` on it through the rows, which is what makes its close and release
   fail. It also borrows `remote`, so the remote's close fails too. */
static uint64_t database;          /* over `remote` */
/* Lets sync and conflict resolution be refused with `remote_required` while the database itself is
   open and idle, so neither a closed nor a busy state can be the reason. */
static uint64_t local_database;    /* local: no remote */
/* Calls on this handle are refused with "database has an active transaction" until
   use_and_release_everything commits `transaction`. */
static uint64_t busy_database;     /* local, with `transaction` open */
/* Refuses connect, begin, classify, sync and execute with `database_closed`, yet still answers a
   status call, which check_status_sync_and_rotation relies on. It is released near the end. */
static uint64_t closed_database;   /* local, closed, not released */
/* Both steps are done in make_handles, so no later code has to release it. */
static uint64_t released_database; /* local, closed and released */

/* Must remain open during the rows: it is the reason `database` refuses to close, and the rows
   with null or wrongly sized outputs need a live connection so that the output is the only fault. */
static uint64_t connection;          /* of `database` */
/* Still resolves, so checkpoint, classify, begin and execute on it report `connection_closed`. It
   keeps its handle until the final cleanup. */
static uint64_t closed_connection;   /* of `database`, closed */
static uint64_t released_connection; /* of `database`, closed and released */
/* The limit of 2 comes from `maximum_rows` in make_handles. A three-row SELECT through it must
   fail with `result_limit_exceeded`. */
static uint64_t limited_connection;  /* of `local_database`, at most 2 rows a query */

/* Left open by make_handles and checked to be open (state 1) after the rows, so a refused commit,
   rollback or close that ended it by mistake would show up there. */
static uint64_t transaction;           /* open on `busy_database` */
/* Finished but not released: the handle resolves, so a rollback reports "already committed" and an
   execute reports that the transaction is finished. */
static uint64_t committed_transaction; /* of `database`, committed */
/* Released straight from the open state, without a commit or a rollback call before it. Commit,
   state, query and a second release on it expect the answer for an invalid handle. */
static uint64_t released_transaction;  /* of `database`, rolled back and released */
/* Ended by SQLite itself rather than by a commit or rollback call on the handle. The handle still
   resolves and must be released like the others, before `local_database` is closed. */
static uint64_t raised_transaction;    /* of `local_database`, ended by RAISE(ROLLBACK) */

/* Written once by publish_through_the_runtime, then used to open snapshots and as the expected
   value for the snapshot status, the sync result and the source of the rotation. */
static uint8_t revision[32]; /* the one revision in the bucket */
/* Open during the rows, which need a live snapshot for the release-while-open, null, short and
   write cases. Its status must still give `revision` afterwards. */
static uint64_t snapshot;          /* of `revision` */
/* Resolves but refuses queries with `snapshot_closed`. The final cleanup only has to release it. */
static uint64_t closed_snapshot;   /* closed, not released */
static uint64_t released_snapshot; /* closed and released */

/* Names `a` and `b`, so column indexes 0 and 1 exist and 2 is the first one past the end. With no
   rows, row index 0 is already out of bounds. */
static uint64_t rows;          /* the column names of a SELECT, no rows */
/* Had the single name `a` before its release in make_handles. The count and second-release rows
   expect it to be invalid from then on. */
static uint64_t released_rows; /* released */

/* Publishes one commit into the bucket through the runtime interface, as
   another client of the same bucket would; gives the revision. */
static void publish_through_the_runtime(const char* bucket, uint8_t* out) {
  /* The session's own root, apart from `bucket`: the exchange works on the bucket, and the session
     carries the commit there through the prepare, execute and apply steps below. */
  char root[300];
  TessoraDbRuntimeErrorV1 runtime_error;
  TessoraDbRuntimeOpenOptionsV1 options;
  TessoraDbRuntimeExchangeOptionsV1 exchange_options;
  TessoraDbRuntimeSyncOutcomeV1 outcome;
  TessoraDbRuntimeBytesV1 path = {(const uint8_t*)bucket, strlen(bucket)};
  /* 17 is the length of the text without its terminating nul. This table `t` is the whole content
     of the published revision, and the rows that name `t` on `database` refer to it. */
  TessoraDbRuntimeBytesV1 sql = {(const uint8_t*)"CREATE TABLE t(x)", 17};
  /* Empty bytes for the third argument of the execute call, as the statement has no parameters to
     bind. */
  TessoraDbRuntimeBytesV1 none = {NULL, 0};
  TessoraDbRuntimeBufferV1 result = {0, NULL, 0};
  /* The three handles start at 0, so a step that was skipped after a failure leaves a 0 for the
     releases at the end. */
  uint64_t session = 0, exchange = 0, prepared = 0;
  uint32_t present = 0, applied = 0;
  /* Each step is joined with `ok &&`, so the first failure skips the later calls and
     `runtime_error` keeps the message of the step that failed, to be printed below. */
  int ok = 1;

  scratch_path(root, sizeof(root), 1);
  tessoradb_runtime_error_init_v1(&runtime_error);
  tessoradb_runtime_open_options_init_v1(&options);
  options.root_data = root;
  options.root_length = strlen(root);
  options.client_id_data = "publisher";
  /* The length of "publisher" without its nul. The options take text as data and length, so the
     two must be changed together. */
  options.client_id_length = 9;
  tessoradb_runtime_exchange_options_init_v1(&exchange_options);
  tessoradb_runtime_sync_outcome_init_v1(&outcome);
  /* The session is the local side and the exchange below is the bucket side. Both must be open
     before a prepared sync can go from one to the other. */
  ok = ok && tessoradb_runtime_session_open_v1(&options, &session, &runtime_error) == 0;
  ok = ok && tessoradb_runtime_exchange_open_filesystem_v1(&exchange_options, &path, &exchange,
                                                           &runtime_error) == 0;
  ok = ok && tessoradb_runtime_session_execute_v1(session, &sql, &none, &result,
                                                  &runtime_error) == 0;
  /* Outside the `ok` chain, so the buffer is released whether or not the statement ran. If it was
     skipped, the token is still the 0 from the initialiser. */
  tessoradb_runtime_buffer_release_v1(result.token, NULL);
  /* First of three steps: the session prepares the sync, the exchange executes it against the
     bucket, and the session applies the outcome. Without the last step the session would not take
     in what the exchange did. */
  ok = ok && tessoradb_runtime_session_prepare_sync_v1(session, UINT64_MAX, &prepared,
                                                       &runtime_error) == 0;
  ok = ok && tessoradb_runtime_exchange_execute_v1(exchange, prepared, &outcome, sizeof(outcome),
                                                   &runtime_error) == 0;
  /* A successful return code is not enough: an outcome of another kind also stops the chain here,
     before it is applied to the session. */
  ok = ok && outcome.kind == 1;
  ok = ok && tessoradb_runtime_session_apply_sync_v1(session, outcome.outcome, &applied,
                                                     &runtime_error) == 0;
  /* Reads the revision back from the bucket side rather than from the session, so `out` is what
     another client of the bucket will find. `present` must come back as 1, otherwise there is no
     revision in `out` to use. */
  ok = ok && tessoradb_runtime_exchange_current_revision_v1(exchange, out, &present,
                                                            &runtime_error) == 0;
  /* `present` is tested apart from `ok` because the last call can succeed on a bucket without a
     current revision, and the rest of the program needs one. */
  if (!ok || present != 1) {
    /* The message is data and length without a promise of a closing nul, hence the `%.*s` and the
       cast to int that its precision requires. A null message prints as an empty string. */
    fprintf(stderr, "publish: %.*s\n", (int)runtime_error.message.length,
            runtime_error.message.data != NULL ? (const char*)runtime_error.message.data : "");
    fail_check("publish through the runtime interface", "refused");
  }
  /* The cleanup runs on success and on failure alike. Outcome and prepared sync go before the
     session and the exchange, and both of those are closed before they are released. */
  tessoradb_runtime_buffer_release_v1(runtime_error.message.token, NULL);
  tessoradb_runtime_outcome_release_v1(outcome.outcome, NULL);
  tessoradb_runtime_prepared_release_v1(prepared, NULL);
  tessoradb_runtime_session_close_v1(session, NULL);
  tessoradb_runtime_session_release_v1(session, NULL);
  tessoradb_runtime_exchange_close_v1(exchange, NULL);
  tessoradb_runtime_exchange_release_v1(exchange, NULL);
}

/* Opens a remote over a directory with default options (null). `handle` starts at 0, and the
   result of the call goes to expect_ok, so callers in make_handles do not test the handle
   themselves. */
static uint64_t open_remote(const char* bucket) {
  uint64_t handle = 0;
  expect_ok("remote", tessoradb_remote_from_directory_v1(text_slice(bucket), NULL, &handle, &error),
            &error);
  return handle;
}

/* Opens a database at a scratch path. `over` is the remote to borrow, and 0 stands for none, which
   is how the local databases are made. The remote has to stay open for as long as the database
   does. */
static uint64_t open_database(uint64_t over) {
  char path[300];
  uint64_t handle = 0;
  scratch_path(path, sizeof(path), 0);
  expect_ok("open", tessoradb_open_v1(text_slice(path), over, NULL, &handle, &error), &error);
  return handle;
}

/* Connects to `database` with default options, so `database` must have been opened first. The
   connection with a row limit is made separately in make_handles because it needs options and
   another database. */
static uint64_t connect(void) {
  uint64_t handle = 0;
  expect_ok("connect", tessoradb_database_connect_v1(database, NULL, &handle, &error), &error);
  return handle;
}

/* Opens `revision` from `remote` at a scratch path, so the bucket must have been published and
   `remote` opened beforehand. The snapshot borrows the remote, as the rows on closing and
   releasing `remote` show. */
static uint64_t open_snapshot(void) {
  char path[300];
  uint64_t handle = 0;
  scratch_path(path, sizeof(path), 0);
  expect_ok("open revision",
            tessoradb_open_revision_v1(text_slice(path), revision, remote, NULL, &handle, &error),
            &error);
  return handle;
}

/* Runs one statement without bindings and passes the SQL itself as the label of the check, so a
   failure names the statement. The execute result is dropped. */
static void execute(uint64_t owner, const char* sql) {
  TessoraDbExecuteResultV1 result;
  expect_ok(sql,
            tessoradb_database_execute_v1(owner, text_slice(sql), NULL, &result, sizeof(result),
                                          &error),
            &error);
}

/* Begins on the database itself, not on a connection. A database takes one transaction at a time,
   so the caller must end the previous one before beginning again on the same owner, as
   make_handles does with `committed_transaction`. */
static uint64_t begin(uint64_t owner) {
  uint64_t handle = 0;
  expect_ok("begin",
            tessoradb_database_transaction_begin_v1(owner, TESSORADB_TRANSACTION_DEFERRED_V1,
                                                    &handle, &error),
            &error);
  return handle;
}

/* Gets a rows handle out of the metadata call, which describes the statement without returning its
   rows. For "SELECT 1 AS a, 2 AS b" the handle has two names and a row count of zero, the shape
   the bounds rows need. */
static uint64_t column_names_of(const char* sql) {
  uint32_t kind = 0, parameters = 0;
  uint64_t handle = 0;
  expect_ok("metadata",
            tessoradb_database_statement_metadata_v1(database, text_slice(sql), &kind, &parameters,
                                                     &handle, &error),
            &error);
  return handle;
}

/* Builds the handles in dependency order: bucket content, remotes, databases, connections,
   transactions, snapshots, rows. Each family gets a live handle and the closed, finished or
   released ones its rows need. Later code treats the released ones as spent and releases the
   others in use_and_release_everything. */
static void make_handles(void) {
  char bucket[300];
  scratch_path(bucket, sizeof(bucket), 1);
  /* Must come before `remote` is used: the snapshots are opened at this revision, and `database`
     synchronises to it. */
  publish_through_the_runtime(bucket, revision);

  remote = open_remote(bucket);
  /* The `bucket` buffer is refilled with another path here, so `remote` has to be opened on the
     published bucket before this line. */
  closed_remote = open_remote(scratch_path(bucket, sizeof(bucket), 1));
  released_remote = open_remote(scratch_path(bucket, sizeof(bucket), 1));
  target_remote = open_remote(scratch_path(bucket, sizeof(bucket), 1));
  /* Closed and left unreleased. The pair below goes one step further: close, then release, since
     releasing a remote that is still open is refused with `invalid_state`. */
  expect_ok("close", tessoradb_remote_close_v1(closed_remote, &error), &error);
  expect_ok("close", tessoradb_remote_close_v1(released_remote, &error), &error);
  expect_ok("release", tessoradb_remote_release_v1(released_remote, &error), &error);

  /* The one database over the published bucket. The four below pass 0 and have no remote, so
     closing or blocking them cannot affect `remote`. */
  database = open_database(remote);
  local_database = open_database(0);
  busy_database = open_database(0);
  closed_database = open_database(0);
  released_database = open_database(0);
  /* No connection or transaction has been opened on these two yet, so the close is accepted. A
     database with an open connection or transaction refuses it. */
  expect_ok("close", tessoradb_database_close_v1(closed_database, &error), &error);
  expect_ok("close", tessoradb_database_close_v1(released_database, &error), &error);
  expect_ok("release", tessoradb_database_release_v1(released_database, &error), &error);

  /* Three connections on the same database, one for each state. Only the first stays open and
     keeps `database` from closing. */
  connection = connect();
  closed_connection = connect();
  released_connection = connect();
  expect_ok("close", tessoradb_connection_close_v1(closed_connection, &error), &error);
  expect_ok("close", tessoradb_connection_close_v1(released_connection, &error), &error);
  expect_ok("release", tessoradb_connection_release_v1(released_connection, &error), &error);

  /* A trigger that makes SQLite roll back whatever transaction inserts. */
  execute(local_database, "CREATE TABLE t(x)");
  /* Kept apart from `t` because the trigger below makes an insert into this table fail. Statements
     on `t` are not touched by it. */
  execute(local_database, "CREATE TABLE guarded(x)");
  /* RAISE(ROLLBACK) aborts the statement and also rolls back the surrounding transaction, so
     SQLite ends it without a call on the transaction handle. That is the state the rows on
     `raised_transaction` need. */
  execute(local_database,
          "CREATE TRIGGER refuse BEFORE INSERT ON guarded BEGIN SELECT RAISE(ROLLBACK, 'x'); END");
  /* Begun after the tables and the trigger exist: with the transaction open, `execute` on the
     database would be refused. */
  raised_transaction = begin(local_database);
  {
    TessoraDbExecuteResultV1 result;
    /* Starts at 7, a value the check below does not accept, so a state call that succeeds without
       writing its output is noticed. */
    uint32_t state = 7;
    /* The insert is meant to fail. It must return 1 and also fill the record, so a class of 0
       counts as a failure of the check just as a success would. */
    if (tessoradb_transaction_execute_v1(raised_transaction,
                                         text_slice("INSERT INTO guarded VALUES (1)"), NULL,
                                         &result, sizeof(result), &error) != 1 ||
        error.error_class == 0) {
      fail_check("RAISE(ROLLBACK) in a transaction", "succeeded");
    }
    /* The failure left a message in `error`. It is released before the record is used for the next
       call. */
    tessoradb_error_release_v1(&error);
    expect_ok("state", tessoradb_transaction_state_v1(raised_transaction, &state, &error), &error);
    /* State 0 means the handle no longer has an open transaction. An open one reads 1, as the
       check on `transaction` at the end shows. */
    if (state != 0) fail_check("RAISE(ROLLBACK) in a transaction", "SQLite still holds it");
  }
  {
    TessoraDbConnectionOptionsV1 options;
    tessoradb_connection_options_init_v1(&options);
    /* Set after the init call, which fills in the size and the defaults. The value reaches the
       caller again in the message "query returned more than 2 rows". */
    options.maximum_rows = 2;
    /* Comes after the trigger has ended `raised_transaction`: connecting to a database with an
       active transaction is refused, so this also shows that `local_database` is free again
       although that handle is not released. */
    expect_ok("connect",
              tessoradb_database_connect_v1(local_database, &options, &limited_connection, &error),
              &error);
  }

  /* Stays open through the rows. The other transactions below are on `database`, which must be
     idle again before the rows use it. */
  transaction = begin(busy_database);
  committed_transaction = begin(database);
  /* The commit frees `database` for the next begin. The handle is not released, because rollback,
     execute and classify rows still name it. */
  expect_ok("commit", tessoradb_transaction_commit_v1(committed_transaction, &error), &error);
  released_transaction = begin(database);
  /* Release is accepted on an open transaction and ends it. Remotes, databases, connections and
     snapshots are stricter: they have to be closed before they are released. */
  expect_ok("release", tessoradb_transaction_release_v1(released_transaction, &error), &error);

  /* Three snapshots of the same revision over the same remote, each at its own scratch path and in
     its own state. */
  snapshot = open_snapshot();
  closed_snapshot = open_snapshot();
  released_snapshot = open_snapshot();
  expect_ok("close", tessoradb_snapshot_close_v1(closed_snapshot, &error), &error);
  expect_ok("close", tessoradb_snapshot_close_v1(released_snapshot, &error), &error);
  expect_ok("release", tessoradb_snapshot_release_v1(released_snapshot, &error), &error);

  /* Needs `database` to be idle, since classification is refused during a transaction, so it comes
     after the transactions on it have ended. */
  rows = column_names_of("SELECT 1 AS a, 2 AS b");
  released_rows = column_names_of("SELECT 1 AS a");
  expect_ok("release", tessoradb_rows_release_v1(released_rows, &error), &error);
}

/* ---- Rows ------------------------------------------------------------- */

/* Remotes. */
static int32_t remote_status_of(uint64_t handle, TessoraDbErrorV1* e) {
  /* The row functions share one pattern: make a single faulty call, pass `e` on and return the
     code. They must not read `e` themselves, because a row is also run without a record, and they
     must leave the shared handles as they were. */
  TessoraDbRemoteStatusV1 status;
  return tessoradb_remote_status_v1(handle, &status, sizeof(status), e);
}
/* Zero is told apart from other bad handles, with the message "remote handle must be nonzero". */
static int32_t remote_zero(TessoraDbErrorV1* e) {
  return remote_status_of(0, e);
}
static int32_t remote_unknown(TessoraDbErrorV1* e) {
  return remote_status_of(UNKNOWN, e);
}
/* The number belongs to a live handle of another family. The lookup must still treat it as unknown
   to remotes and give the same message as for UNKNOWN. */
static int32_t remote_of_a_database(TessoraDbErrorV1* e) {
  return remote_status_of(database, e);
}
static int32_t remote_released(TessoraDbErrorV1* e) {
  return remote_status_of(released_remote, e);
}
/* The first release was in make_handles. Releasing again must fail in the same way however often
   the row is run. */
static int32_t remote_released_twice(TessoraDbErrorV1* e) {
  return tessoradb_remote_release_v1(released_remote, e);
}
/* The handle is live and the size is given, so the null pointer is what the row expects to be
   named. */
static int32_t remote_null_status(TessoraDbErrorV1* e) {
  return tessoradb_remote_status_v1(remote, NULL, 32, e);
}
/* One byte less than the record. The size must match exactly, so even a near miss is refused
   rather than filled in part. */
static int32_t remote_short_status(TessoraDbErrorV1* e) {
  TessoraDbRemoteStatusV1 status;
  return tessoradb_remote_status_v1(remote, &status, sizeof(status) - 1, e);
}
/* Builds a policy that is valid except for what the caller chooses. `policy_size` replaces the
   size after the init call, so the closed-remote row can pass the true size and the short-policy
   row can pass a wrong one. */
static int32_t remote_collect(uint64_t handle, uint32_t policy_size, TessoraDbErrorV1* e) {
  TessoraDbRetentionPolicyV1 policy;
  TessoraDbCollectionReportV1 report;
  tessoradb_retention_policy_init_v1(&policy);
  policy.size = policy_size;
  return tessoradb_remote_collect_v1(handle, &policy, &report, sizeof(report), e);
}
/* Policy and report are both well formed, which leaves the closed remote as the one fault:
   `remote_closed` is expected, not `invalid_argument`. */
static int32_t remote_closed_collect(TessoraDbErrorV1* e) {
  return remote_collect(closed_remote, sizeof(TessoraDbRetentionPolicyV1), e);
}
static int32_t remote_short_policy(TessoraDbErrorV1* e) {
  return remote_collect(remote, sizeof(TessoraDbRetentionPolicyV1) - 8, e);
}
static int32_t remote_null_policy(TessoraDbErrorV1* e) {
  TessoraDbCollectionReportV1 report;
  return tessoradb_remote_collect_v1(remote, NULL, &report, sizeof(report), e);
}
/* Goes through the recovery call instead of the ordinary collection, so the size check on the
   report is tested at that entry point. The call takes no policy. */
static int32_t remote_short_report(TessoraDbErrorV1* e) {
  TessoraDbCollectionReportV1 report;
  return tessoradb_remote_recover_abandoned_collection_v1(remote, &report, sizeof(report) - 8, e);
}
/* `database` and `snapshot` are open over this remote. The refusal has to leave it open, because
   later rows and the final sync and rotation still use it. */
static int32_t remote_close_while_borrowed(TessoraDbErrorV1* e) {
  return tessoradb_remote_close_v1(remote, e);
}
/* The same state as for the close above, but release gives its own message: it asks for the remote
   to be both closed and unborrowed. */
static int32_t remote_release_while_borrowed(TessoraDbErrorV1* e) {
  return tessoradb_remote_release_v1(remote, e);
}
/* A record larger than the known one is refused too, not read as far as it is understood. The
   change is made after the init call so that the rest of the options stay valid. */
static int32_t remote_long_options(TessoraDbErrorV1* e) {
  TessoraDbRemoteOptionsV1 options;
  uint64_t out = 0;
  tessoradb_remote_options_init_v1(&options);
  options.size += 8;
  return tessoradb_remote_from_directory_v1(text_slice(scratch_base), &options, &out, e);
}
/* Null options are allowed, as open_remote shows, so only the missing output is at fault here. */
static int32_t remote_null_output(TessoraDbErrorV1* e) {
  return tessoradb_remote_from_directory_v1(text_slice(scratch_base), NULL, NULL, e);
}

/* Databases. */
static int32_t connect_to(uint64_t handle, TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_database_connect_v1(handle, NULL, &out, e);
}
static int32_t database_zero(TessoraDbErrorV1* e) {
  return connect_to(0, e);
}
static int32_t database_unknown(TessoraDbErrorV1* e) {
  return connect_to(UNKNOWN, e);
}
static int32_t database_of_a_connection(TessoraDbErrorV1* e) {
  return connect_to(connection, e);
}
/* Uses close instead of connect, so the wrong kind meets a call that would change something.
   `remote` must not be closed by it. */
static int32_t database_of_a_remote(TessoraDbErrorV1* e) {
  return tessoradb_database_close_v1(remote, e);
}
static int32_t database_released(TessoraDbErrorV1* e) {
  return connect_to(released_database, e);
}
/* As with remotes, a second release does not find the handle and is reported as an invalid
   argument, not as a wrong state. */
static int32_t database_released_twice(TessoraDbErrorV1* e) {
  return tessoradb_database_release_v1(released_database, e);
}
static int32_t database_closed_connect(TessoraDbErrorV1* e) {
  return connect_to(closed_database, e);
}
/* Even classifying a harmless SELECT needs an open database, so the closed state is reported and
   not the kind of the statement. */
static int32_t database_closed_kind(TessoraDbErrorV1* e) {
  uint32_t kind = 0;
  return tessoradb_database_statement_kind_v1(closed_database, text_slice("SELECT 1"), &kind, e);
}
/* Begin on a closed database reports `database_closed`. The busy case, where a transaction is
   already open, is database_busy_second_begin. */
static int32_t database_closed_begin(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_database_transaction_begin_v1(closed_database, 1u, &out, e);
}
static int32_t database_null_connection(TessoraDbErrorV1* e) {
  return tessoradb_database_connect_v1(database, NULL, NULL, e);
}
/* The size is reduced after the init call, so it is the sole difference from options that would be
   accepted. */
static int32_t database_short_connection_options(TessoraDbErrorV1* e) {
  TessoraDbConnectionOptionsV1 options;
  uint64_t out = 0;
  tessoradb_connection_options_init_v1(&options);
  options.size -= 8;
  return tessoradb_database_connect_v1(database, &options, &out, e);
}
/* Open options are accepted in several sizes, so a wrong size here is one that matches none of
   them rather than one that merely differs from the current record. */
static int32_t database_odd_open_options(TessoraDbErrorV1* e) {
  TessoraDbOpenOptionsV1 options;
  uint64_t out = 0;
  tessoradb_open_options_init_v1(&options);
  options.size = 200; /* between the accepted older forms */
  return tessoradb_open_v1(text_slice(scratch_base), 0, &options, &out, e);
}
static int32_t database_open_null_output(TessoraDbErrorV1* e) {
  return tessoradb_open_v1(text_slice(scratch_base), 0, NULL, NULL, e);
}
/* The remote is resolved as part of the open, so the message speaks of the remote handle although
   the call is about a database. */
static int32_t database_open_over_a_released_remote(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_open_v1(text_slice(scratch_base), released_remote, NULL, &out, e);
}
/* The counterpart of the row above: this handle resolves, so the answer is `remote_closed`. In
   both cases no database handle is given out. */
static int32_t database_open_over_a_closed_remote(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_open_v1(text_slice(scratch_base), closed_remote, NULL, &out, e);
}
/* `connection` is open on it. The database has to stay open after the refusal, since later rows
   use it. */
static int32_t database_close_with_a_connection(TessoraDbErrorV1* e) {
  return tessoradb_database_close_v1(database, e);
}
/* Release does not close on the caller's behalf: an open database is refused with a message that
   names both conditions, closed and unborrowed. */
static int32_t database_release_while_open(TessoraDbErrorV1* e) {
  return tessoradb_database_release_v1(database, e);
}
/* First of the rows on a database with an open transaction. Connect, classify, close and a second
   begin are all turned away with the same message. */
static int32_t database_busy_connect(TessoraDbErrorV1* e) {
  return connect_to(busy_database, e);
}
/* Also holds for a call that only inspects text: "SELECT 1" would change nothing, yet the database
   handle is not available while the transaction is open. */
static int32_t database_busy_kind(TessoraDbErrorV1* e) {
  uint32_t kind = 0;
  return tessoradb_database_statement_kind_v1(busy_database, text_slice("SELECT 1"), &kind, e);
}
/* The close must not roll the transaction back. Its state is read again after the rows and has to
   be 1. */
static int32_t database_busy_close(TessoraDbErrorV1* e) {
  return tessoradb_database_close_v1(busy_database, e);
}
/* Transactions do not nest on one database: the second begin is refused instead of waiting for the
   first to end. */
static int32_t database_busy_second_begin(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_database_transaction_begin_v1(busy_database, 1u, &out, e);
}

/* Connections. */
static int32_t checkpoint_of(uint64_t handle, TessoraDbErrorV1* e) {
  TessoraDbCheckpointResultV1 result;
  return tessoradb_connection_checkpoint_v1(handle, &result, sizeof(result), e);
}
static int32_t connection_zero(TessoraDbErrorV1* e) {
  return checkpoint_of(0, e);
}
static int32_t connection_unknown(TessoraDbErrorV1* e) {
  return checkpoint_of(UNKNOWN, e);
}
static int32_t connection_of_a_database(TessoraDbErrorV1* e) {
  return checkpoint_of(database, e);
}
/* Tries to close a live transaction handle as a connection. The transaction must come out of it
   still open. */
static int32_t connection_of_a_transaction(TessoraDbErrorV1* e) {
  return tessoradb_connection_close_v1(transaction, e);
}
static int32_t connection_released(TessoraDbErrorV1* e) {
  return checkpoint_of(released_connection, e);
}
/* The handle was released in make_handles, so the second release finds nothing to release. */
static int32_t connection_released_twice(TessoraDbErrorV1* e) {
  return tessoradb_connection_release_v1(released_connection, e);
}
static int32_t connection_closed_checkpoint(TessoraDbErrorV1* e) {
  return checkpoint_of(closed_connection, e);
}
/* Both outputs and the SQL are valid, which leaves the closed connection as the reason for the
   refusal. */
static int32_t connection_closed_info(TessoraDbErrorV1* e) {
  uint32_t kind = 0, parameters = 0;
  return tessoradb_connection_statement_info_v1(closed_connection, text_slice("SELECT 1"), &kind,
                                                &parameters, e);
}
/* Begins through the connection entry point. The closed connection is what is reported, although
   its database is open and idle. */
static int32_t connection_closed_begin(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_connection_transaction_begin_v1(closed_connection, 1u, &out, e);
}
/* A connection follows the same rule as a remote or a database: close first, then release. */
static int32_t connection_release_while_open(TessoraDbErrorV1* e) {
  return tessoradb_connection_release_v1(connection, e);
}
static int32_t connection_null_status(TessoraDbErrorV1* e) {
  return tessoradb_connection_status_v1(connection, NULL, 328, e);
}
/* Two records of storage behind a claimed size of one record plus 8 bytes, so the size passed is
   covered by real memory while still being wrong for the call. */
static int32_t connection_long_status(TessoraDbErrorV1* e) {
  TessoraDbConnectionStatusV1 status[2];
  return tessoradb_connection_status_v1(connection, status, sizeof(status[0]) + 8, e);
}
/* A live connection with a result a byte too small: the size has to be refused before a checkpoint
   result could be written. */
static int32_t connection_short_checkpoint(TessoraDbErrorV1* e) {
  TessoraDbCheckpointResultV1 result;
  return tessoradb_connection_checkpoint_v1(connection, &result, sizeof(result) - 1, e);
}

/* Transactions. */
static int32_t transaction_zero(TessoraDbErrorV1* e) {
  return tessoradb_transaction_commit_v1(0, e);
}
static int32_t transaction_unknown(TessoraDbErrorV1* e) {
  return tessoradb_transaction_rollback_v1(UNKNOWN, e);
}
/* Takes the database that does have an open transaction. Passing the owner's handle must not
   commit that transaction by way of its database. */
static int32_t transaction_of_a_database(TessoraDbErrorV1* e) {
  return tessoradb_transaction_commit_v1(busy_database, e);
}
static int32_t transaction_released(TessoraDbErrorV1* e) {
  return tessoradb_transaction_commit_v1(released_transaction, e);
}
/* Release of a transaction ends it for good: the handle does not resolve a second time, even
   though release is accepted from the open state. */
static int32_t transaction_released_twice(TessoraDbErrorV1* e) {
  return tessoradb_transaction_release_v1(released_transaction, e);
}
/* A released transaction is not reported as finished through its state. The handle is invalid,
   unlike `raised_transaction`, whose state can still be read. */
static int32_t transaction_released_state(TessoraDbErrorV1* e) {
  uint32_t state = 0;
  return tessoradb_transaction_state_v1(released_transaction, &state, e);
}
/* The commit stands: rollback on the still unreleased handle gives `invalid_state` and says what
   happened, instead of calling the handle invalid. */
static int32_t transaction_rollback_after_commit(TessoraDbErrorV1* e) {
  return tessoradb_transaction_rollback_v1(committed_transaction, e);
}
static int32_t transaction_null_state(TessoraDbErrorV1* e) {
  return tessoradb_transaction_state_v1(transaction, NULL, e);
}
/* `database` is idle, so a busy state cannot be the cause; the other begin calls pass mode 1 or
   the deferred constant. Mode 4 must be refused before a transaction is started, otherwise later
   rows would find the database busy. */
static int32_t transaction_bad_mode(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_database_transaction_begin_v1(database, 4u, &out, e);
}
/* The connection and the mode are usable, so the row also shows that no transaction is left open
   when there is nowhere to put its handle. */
static int32_t transaction_null_output(TessoraDbErrorV1* e) {
  return tessoradb_connection_transaction_begin_v1(connection, 1u, NULL, e);
}

/* Snapshots. */
static int32_t snapshot_status_of(uint64_t handle, uint32_t size, TessoraDbErrorV1* e) {
  TessoraDbSnapshotStatusV1 status[2];
  return tessoradb_snapshot_status_v1(handle, status, size, e);
}
static int32_t snapshot_zero(TessoraDbErrorV1* e) {
  return snapshot_status_of(0, 48, e);
}
static int32_t snapshot_unknown(TessoraDbErrorV1* e) {
  return snapshot_status_of(UNKNOWN, 48, e);
}
/* `remote` is the remote that the live snapshot itself borrows, but its handle is still not a
   snapshot handle. */
static int32_t snapshot_of_a_remote(TessoraDbErrorV1* e) {
  return snapshot_status_of(remote, 48, e);
}
/* A close aimed at the wrong kind. The rows handle must survive it, since its names are read back
   at the end. */
static int32_t snapshot_of_a_rows_handle(TessoraDbErrorV1* e) {
  return tessoradb_snapshot_close_v1(rows, e);
}
static int32_t snapshot_released(TessoraDbErrorV1* e) {
  return snapshot_status_of(released_snapshot, 48, e);
}
static int32_t snapshot_released_twice(TessoraDbErrorV1* e) {
  return tessoradb_snapshot_release_v1(released_snapshot, e);
}
/* The last family with the close-before-release rule. `snapshot` has to remain open for the query
   and status calls that follow. */
static int32_t snapshot_release_while_open(TessoraDbErrorV1* e) {
  return tessoradb_snapshot_release_v1(snapshot, e);
}
static int32_t snapshot_null_status(TessoraDbErrorV1* e) {
  return tessoradb_snapshot_status_v1(snapshot, NULL, 48, e);
}
/* 40 is 8 bytes less than the 48 used by the other snapshot rows. The snapshot is live, so the
   size is what is reported. */
static int32_t snapshot_short_status(TessoraDbErrorV1* e) {
  return snapshot_status_of(snapshot, 40, e);
}
/* The call checks two pointers with one message, "revision or snapshot output is null". Here the
   output is given and the revision is the missing one. */
static int32_t snapshot_null_revision(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_open_revision_v1(text_slice(scratch_base), NULL, remote, NULL, &out, e);
}
/* An empty slice, not a null one: the path is rejected for having no characters, before the
   revision is opened. */
static int32_t snapshot_empty_path(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_open_revision_v1(text_slice(""), revision, remote, NULL, &out, e);
}
/* A scratch path of its own keeps path trouble out of the way, so that the closed remote is what
   the call reports. */
static int32_t snapshot_over_a_closed_remote(TessoraDbErrorV1* e) {
  char path[300];
  uint64_t out = 0;
  scratch_path(path, sizeof(path), 0);
  return tessoradb_open_revision_v1(text_slice(path), revision, closed_remote, NULL, &out, e);
}

/* Rows. */
static int32_t row_count_of(uint64_t handle, TessoraDbErrorV1* e) {
  uint64_t count = 0;
  return tessoradb_rows_row_count_v1(handle, &count, e);
}
static int32_t rows_zero(TessoraDbErrorV1* e) {
  return row_count_of(0, e);
}
static int32_t rows_unknown(TessoraDbErrorV1* e) {
  return row_count_of(UNKNOWN, e);
}
static int32_t rows_of_a_database(TessoraDbErrorV1* e) {
  return row_count_of(database, e);
}
static int32_t rows_released(TessoraDbErrorV1* e) {
  return row_count_of(released_rows, e);
}
static int32_t rows_released_twice(TessoraDbErrorV1* e) {
  return tessoradb_rows_release_v1(released_rows, e);
}
/* Release treats 0 like other handles it cannot find ("invalid or released"), whereas the row
   count has the "must be nonzero" message for it. */
static int32_t rows_release_zero(TessoraDbErrorV1* e) {
  return tessoradb_rows_release_v1(0, e);
}
/* `rows` has names but no rows, so row 0 is already past the end. The record size is right, which
   lets the call get as far as the bounds check. */
static int32_t rows_value_out_of_bounds(TessoraDbErrorV1* e) {
  TessoraDbValueV1 value;
  return tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof(value), e);
}
/* Asks for the columns of row 0, which does not exist. The handle's two column names do not count
   as a row. */
static int32_t rows_column_count_out_of_bounds(TessoraDbErrorV1* e) {
  uint64_t count = 0;
  return tessoradb_rows_column_count_v1(rows, 0, &count, e);
}
/* The names are at 0 and 1, so 2 is the first index past the end, the place where a comparison
   that is off by one would let it through. */
static int32_t rows_name_out_of_bounds(TessoraDbErrorV1* e) {
  TessoraDbSliceV1 name;
  return tessoradb_rows_column_name_v1(rows, 2, &name, e);
}
/* Two faults at once: the record is short and row 0 does not exist. The size message is expected,
   so the output is checked before the indexes. */
static int32_t rows_short_value(TessoraDbErrorV1* e) {
  TessoraDbValueV1 value;
  return tessoradb_rows_value_v1(rows, 0, 0, &value, sizeof(value) - 8, e);
}
/* The same order with a null record: the null output is reported, not the missing row. */
static int32_t rows_null_value(TessoraDbErrorV1* e) {
  return tessoradb_rows_value_v1(rows, 0, 0, NULL, sizeof(TessoraDbValueV1), e);
}
static int32_t rows_null_row_count(TessoraDbErrorV1* e) {
  return tessoradb_rows_row_count_v1(rows, NULL, e);
}
/* Column 0 exists, so unlike the value rows above there is a single fault in this call. */
static int32_t rows_null_name(TessoraDbErrorV1* e) {
  return tessoradb_rows_column_name_v1(rows, 0, NULL, e);
}

/* String lists. */
static int32_t list_count_of(uint64_t list, TessoraDbErrorV1* e) {
  uint64_t count = 0;
  return tessoradb_string_list_count_v1(list, &count, e);
}
static int32_t list_unknown(TessoraDbErrorV1* e) {
  return list_count_of(UNKNOWN, e);
}
static int32_t list_of_a_rows_handle(TessoraDbErrorV1* e) {
  return list_count_of(rows, e);
}
/* List 0 is the empty list rather than a bad handle, so the null output is the fault that is
   named, without a "must be nonzero" message. */
static int32_t list_null_count(TessoraDbErrorV1* e) {
  return tessoradb_string_list_count_v1(0, NULL, e);
}
/* Index 0 of the empty list: the answer is that the list has no values, which differs from the
   index messages of the rows family. */
static int32_t list_empty_get(TessoraDbErrorV1* e) {
  TessoraDbSliceV1 value;
  return tessoradb_string_list_get_v1(0, 0, &value, e);
}
/* With list 0 and no output both could be refused. The null output comes first, ahead of the
   remark that the list is empty. */
static int32_t list_null_get(TessoraDbErrorV1* e) {
  return tessoradb_string_list_get_v1(0, 0, NULL, e);
}

/* SQL classification: outputs, text, transaction-control SQL. */
static int32_t classify_null_kind(TessoraDbErrorV1* e) {
  return tessoradb_database_statement_kind_v1(database, text_slice("SELECT 1"), NULL, e);
}
/* `kind` is given and the parameter count is missing. The message speaks of statement metadata,
   the same text as for the missing rows output below. */
static int32_t classify_null_parameter_count(TessoraDbErrorV1* e) {
  uint32_t kind = 0;
  return tessoradb_connection_statement_info_v1(connection, text_slice("SELECT 1"), &kind, NULL,
                                                e);
}
/* The two counts are given and only the handle for the column names is missing. The metadata call
   needs all three outputs. */
static int32_t classify_null_rows(TessoraDbErrorV1* e) {
  uint32_t kind = 0, parameters = 0;
  return tessoradb_database_statement_metadata_v1(database, text_slice("SELECT 1"), &kind,
                                                  &parameters, NULL, e);
}
static int32_t classify_short_admission(TessoraDbErrorV1* e) {
  TessoraDbStatementAdmissionV1 admission;
  return tessoradb_connection_statement_admission_v1(connection, text_slice("SELECT 1"),
                                                     &admission, sizeof(admission) - 1, e);
}
/* Null data is a fault because the length is 8. The message limits the rule to nonempty slices. */
static int32_t classify_null_sql(TessoraDbErrorV1* e) {
  uint32_t kind = 0;
  TessoraDbSliceV1 sql = {NULL, 8};
  return tessoradb_database_statement_kind_v1(database, sql, &kind, e);
}
/* 0xC3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to 0xBF. 0x28 is
   not in that range, so the text is malformed from its fourth byte on. */
static int32_t classify_not_utf8(TessoraDbErrorV1* e) {
  static const uint8_t bytes[] = {'S', 'E', 'L', 0xC3, 0x28};
  TessoraDbSliceV1 sql = {bytes, sizeof(bytes)};
  uint32_t kind = 0;
  return tessoradb_connection_statement_kind_v1(connection, sql, &kind, e);
}
/* Transactions are driven through their own calls, so SQL that would begin one is refused as soon
   as it is classified, before anyone could try to run it. */
static int32_t classify_begin(TessoraDbErrorV1* e) {
  uint32_t kind = 0;
  return tessoradb_database_statement_kind_v1(database, text_slice("BEGIN"), &kind, e);
}
/* Lower case with leading spaces: the refusal must come from recognising the statement, not from
   comparing the first characters with "COMMIT". */
static int32_t classify_commit(TessoraDbErrorV1* e) {
  uint32_t kind = 0, parameters = 0;
  uint64_t out = 0;
  return tessoradb_connection_statement_metadata_v1(connection, text_slice("  commit"), &kind,
                                                    &parameters, &out, e);
}

/* Revision text. */
static const char kRevisionText[] =
    "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
/* Takes the length separately, because the callers pass prefixes and arrays without a closing nul.
   64 hexadecimal characters make the 32 bytes of `out`, two for each byte. */
static int32_t parse_revision(const char* text, size_t length, TessoraDbErrorV1* e) {
  uint8_t out[32];
  TessoraDbSliceV1 slice = {(const uint8_t*)text, length};
  return tessoradb_revision_parse_v1(slice, out, e);
}
/* The first 63 characters of the valid text: each is a hexadecimal digit, so only the length can
   be wrong. */
static int32_t revision_63(TessoraDbErrorV1* e) {
  return parse_revision(kRevisionText, 63, e);
}
/* The added character is itself a valid digit. A parser that read 64 characters and ignored the
   rest would accept this text. */
static int32_t revision_65(TessoraDbErrorV1* e) {
  char text[65];
  memcpy(text, kRevisionText, 64);
  text[64] = 'a';
  return parse_revision(text, 65, e);
}
/* The length is right and the bad character is the last of the 64, so the check of the characters
   has to run to the end of the text. */
static int32_t revision_with_g(TessoraDbErrorV1* e) {
  char text[64];
  memcpy(text, kRevisionText, 64);
  text[63] = 'g';
  return parse_revision(text, 64, e);
}
static int32_t revision_null_output(TessoraDbErrorV1* e) {
  return tessoradb_revision_parse_v1(text_slice(kRevisionText), NULL, e);
}
/* `revision` is valid here. The message covers both pointers of the call, "revision or text output
   is null". */
static int32_t revision_format_null(TessoraDbErrorV1* e) {
  return tessoradb_revision_format_v1(revision, NULL, e);
}

/* Database status and synchronisation. */
static int32_t status_of(uint64_t handle, uint32_t size, TessoraDbErrorV1* e) {
  TessoraDbDatabaseStatusV1 status[2];
  return tessoradb_database_status_v1(handle, status, size, e);
}
static int32_t status_null(TessoraDbErrorV1* e) {
  return tessoradb_database_status_v1(database, NULL, 128, e);
}
static int32_t status_short(TessoraDbErrorV1* e) {
  return status_of(database, 127, e);
}
static int32_t status_long(TessoraDbErrorV1* e) {
  return status_of(database, 129, e);
}
/* Status does answer for a closed database, as check_status_sync_and_rotation shows, so only the
   release makes this handle unusable for it. */
static int32_t status_released(TessoraDbErrorV1* e) {
  return status_of(released_database, 128, e);
}
/* The result is initialised first and released afterwards even when the sync is refused, so the
   release has a defined record to work on whatever the call did. `size` goes to the call alone and
   may differ from the real 184. */
static int32_t sync_of(uint64_t handle, uint32_t size, TessoraDbErrorV1* e) {
  TessoraDbSyncResultV1 result[2];
  int32_t code;
  tessoradb_sync_result_init_v1(&result[0]);
  code = tessoradb_database_sync_v1(handle, result, size, e);
  tessoradb_sync_result_release_v1(&result[0]);
  return code;
}
static int32_t sync_null(TessoraDbErrorV1* e) {
  return tessoradb_database_sync_v1(database, NULL, 184, e);
}
static int32_t sync_short(TessoraDbErrorV1* e) {
  return sync_of(database, 183, e);
}
/* Size and record are right, so `database_closed` is what remains. This database has no remote
   either, and the closed state is the one reported. */
static int32_t sync_closed(TessoraDbErrorV1* e) {
  return sync_of(closed_database, 184, e);
}
/* `busy_database` has both an open transaction and no remote. The transaction is reported, so the
   busy check comes ahead of the one for a remote. */
static int32_t sync_busy(TessoraDbErrorV1* e) {
  return sync_of(busy_database, 184, e);
}
/* An open and idle database without a remote: the missing remote is now the first thing left to
   refuse, with the code `remote_required`. */
static int32_t sync_without_remote(TessoraDbErrorV1* e) {
  return sync_of(local_database, 184, e);
}
/* The connection belongs to a database that could be synchronised, but the call does not go from
   the connection to its owner. */
static int32_t sync_of_a_connection(TessoraDbErrorV1* e) {
  return sync_of(connection, 184, e);
}
/* Builds a policy whose size and mode the caller chooses, with the rest from the init call. The
   status output is well formed in each case, so a refusal is about the policy or the handle. */
static int32_t policy_with(uint64_t handle, uint32_t policy_size, uint32_t mode,
                           TessoraDbErrorV1* e) {
  TessoraDbSyncPolicyV1 policy;
  TessoraDbDatabaseStatusV1 status;
  tessoradb_sync_policy_init_v1(&policy);
  policy.size = policy_size;
  policy.mode = mode;
  return tessoradb_database_set_sync_policy_v1(handle, &policy, &status, sizeof(status), e);
}
static int32_t policy_null(TessoraDbErrorV1* e) {
  TessoraDbDatabaseStatusV1 status;
  return tessoradb_database_set_sync_policy_v1(database, NULL, &status, sizeof(status), e);
}
/* Mode 2 is a value the mode check lets through, which keeps the short size as the single fault.
   The rows for a closed and a busy database use it for the same reason. */
static int32_t policy_short(TessoraDbErrorV1* e) {
  return policy_with(database, sizeof(TessoraDbSyncPolicyV1) - 8, 2, e);
}
/* The size is right and the mode is 3, so the answer is about the mode. The policy in force on
   `database` must not change. */
static int32_t policy_mode_3(TessoraDbErrorV1* e) {
  return policy_with(database, sizeof(TessoraDbSyncPolicyV1), 3, e);
}
static int32_t policy_closed(TessoraDbErrorV1* e) {
  return policy_with(closed_database, sizeof(TessoraDbSyncPolicyV1), 2, e);
}
static int32_t policy_busy(TessoraDbErrorV1* e) {
  return policy_with(busy_database, sizeof(TessoraDbSyncPolicyV1), 2, e);
}
/* Follows the pattern of sync_of: initialise, call, release in either case. 72 is the right size
   and 80 the long one, which the two records of storage cover. */
static int32_t resolve_of(uint64_t handle, uint32_t size, TessoraDbErrorV1* e) {
  TessoraDbConflictResolutionV1 resolution[2];
  int32_t code;
  tessoradb_conflict_resolution_init_v1(&resolution[0]);
  code = tessoradb_database_resolve_conflict_v1(handle, resolution, size, e);
  tessoradb_conflict_resolution_release_v1(&resolution[0]);
  return code;
}
static int32_t resolve_null(TessoraDbErrorV1* e) {
  return tessoradb_database_resolve_conflict_v1(database, NULL, 72, e);
}
static int32_t resolve_long(TessoraDbErrorV1* e) {
  return resolve_of(database, 80, e);
}
/* Closed and without a remote, like the sync row: the closed state is reported first. */
static int32_t resolve_closed(TessoraDbErrorV1* e) {
  return resolve_of(closed_database, 72, e);
}
static int32_t resolve_without_remote(TessoraDbErrorV1* e) {
  return resolve_of(local_database, 72, e);
}
static int32_t quarantine_null(TessoraDbErrorV1* e) {
  return tessoradb_database_clear_quarantine_records_v1(database, NULL, e);
}
/* The count starts at 7 so that the check can tell whether the call wrote to it. A refused call
   has to set it to 0, a rule the table itself cannot express because it looks at the code and the
   record. */
static int32_t quarantine_of(uint64_t handle, TessoraDbErrorV1* e) {
  uint64_t cleared = 7;
  int32_t code = tessoradb_database_clear_quarantine_records_v1(handle, &cleared, e);
  if (code != 0 && cleared != 0) fail_check("clear quarantine", "count not 0 after a failure");
  return code;
}
static int32_t quarantine_closed(TessoraDbErrorV1* e) {
  return quarantine_of(closed_database, e);
}
static int32_t quarantine_busy(TessoraDbErrorV1* e) {
  return quarantine_of(busy_database, e);
}
/* The count must be cleared even when the handle resolves to nothing, so the output is handled
   before the lookup can fail. */
static int32_t quarantine_unknown(TessoraDbErrorV1* e) {
  return quarantine_of(UNKNOWN, e);
}

/* Re-encryption. */
static int32_t reencrypt(uint64_t source, uint64_t target, const TessoraDbReencryptOptionsV1* options,
                         uint32_t report_size, TessoraDbErrorV1* e) {
  TessoraDbKeyRotationReportV1 report[2];
  return tessoradb_admin_reencrypt_v1(source, target, options, report, report_size, e);
}
/* Valid options with a new key of one repeated byte. Each row starts from a fresh copy and changes
   one thing. The final rotation uses the same function, so its two rounds work with the same key. */
static TessoraDbReencryptOptionsV1 rotation_options(void) {
  TessoraDbReencryptOptionsV1 options;
  tessoradb_reencrypt_options_init_v1(&options);
  memset(options.new_key, 0x42, sizeof(options.new_key));
  return options;
}
/* One live remote as both source and target: the refusal is about the two handles being equal, as
   each of them is usable on its own. */
static int32_t reencrypt_equal_handles(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  return reencrypt(remote, remote, &options, 152, e);
}
/* The handles are compared before they are looked up: 0 and 0 give "must be distinct" and not the
   "must be nonzero" message. */
static int32_t reencrypt_equal_zero_handles(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  return reencrypt(0, 0, &options, 152, e);
}
static int32_t reencrypt_null_options(TessoraDbErrorV1* e) {
  return reencrypt(remote, target_remote, NULL, 152, e);
}
/* Only the size differs from usable options, and it is reported although both remotes are live and
   distinct. */
static int32_t reencrypt_short_options(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  options.size -= 8;
  return reencrypt(remote, target_remote, &options, 152, e);
}
static int32_t reencrypt_null_report(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  return tessoradb_admin_reencrypt_v1(remote, target_remote, &options, NULL, 152, e);
}
static int32_t reencrypt_short_report(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  return reencrypt(remote, target_remote, &options, 151, e);
}
/* The message says "target remote is closed" where other calls say "remote is closed", because
   this call has two remotes to tell apart. */
static int32_t reencrypt_into_a_closed_remote(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  return reencrypt(remote, closed_remote, &options, 152, e);
}
/* A handle that does not resolve keeps the general message, which does not say whether the source
   or the target was meant. */
static int32_t reencrypt_from_a_released_remote(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  return reencrypt(released_remote, target_remote, &options, 152, e);
}
/* The source is a database handle whose remote is the very one the other rows pass. The call wants
   the remote itself. */
static int32_t reencrypt_from_a_database(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  return reencrypt(database, target_remote, &options, 152, e);
}
/* Sets one byte at index 31 and leaves the flags as they were. The check has to look through the
   key as far as that byte to see that key bytes were given without the flag. */
static int32_t reencrypt_stray_source_key(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  options.source_key[31] = 1;
  return reencrypt(remote, target_remote, &options, 152, e);
}
/* An unknown flag is refused instead of ignored, so a caller cannot believe that an option it set
   was honoured. */
static int32_t reencrypt_unknown_flag(TessoraDbErrorV1* e) {
  TessoraDbReencryptOptionsV1 options = rotation_options();
  options.flags = 4;
  return reencrypt(remote, target_remote, &options, 152, e);
}

/* Statement execution and queries. */
static int32_t execute_on(uint64_t handle, const char* sql, TessoraDbErrorV1* e) {
  TessoraDbExecuteResultV1 result;
  return tessoradb_database_execute_v1(handle, text_slice(sql), NULL, &result, sizeof(result), e);
}
/* Queries through a chosen engine. It checks one more rule than the table can: the rows output
   must be 0 after a failure. If the query succeeds, the rows are released here, so a row that
   wrongly succeeds does not leave them behind. */
static int32_t query_on(uint64_t handle, const char* sql, uint32_t engine, TessoraDbErrorV1* e) {
  uint64_t out = 0;
  int32_t code =
      tessoradb_database_query_with_engine_v1(handle, text_slice(sql), NULL, engine, &out, e);
  if (code != 0 && out != 0) fail_check(sql, "rows output not 0 after a failure");
  if (code == 0) tessoradb_rows_release_v1(out, NULL);
  return code;
}
/* The database is live and `t` may be deleted from, so a missing result must be noticed before the
   statement runs: its effect could not be reported. */
static int32_t execute_null_result(TessoraDbErrorV1* e) {
  return tessoradb_database_execute_v1(database, text_slice("DELETE FROM t"), NULL, NULL, 24, e);
}
/* The result is declared with 16 bytes where the null row above passes 24. This one goes through
   the connection, so both entry points are covered. */
static int32_t execute_short_result(TessoraDbErrorV1* e) {
  TessoraDbExecuteResultV1 result;
  return tessoradb_connection_execute_v1(connection, text_slice("DELETE FROM t"), NULL, &result,
                                         16, e);
}
/* Execute and query divide the statements between them: a SELECT belongs to query and is refused
   here with `read_in_execute`. The opposite case is query_a_write. */
static int32_t execute_a_query(TessoraDbErrorV1* e) {
  return execute_on(local_database, "SELECT 1", e);
}
/* BEGIN is neither a read nor a plain write. It gets the transaction-control code, the same as
   when it is classified. */
static int32_t execute_begin(TessoraDbErrorV1* e) {
  return execute_on(local_database, "BEGIN", e);
}
/* Refused with `write_in_query` before it runs, so a query call cannot change the database. */
static int32_t query_a_write(TessoraDbErrorV1* e) {
  return query_on(local_database, "DELETE FROM t", TESSORADB_QUERY_SQLITE_V1, e);
}
/* An engine number outside the known ones is an invalid argument. It does not fall back to one of
   the engines. */
static int32_t query_engine_7(TessoraDbErrorV1* e) {
  return query_on(database, "SELECT 1", 7, e);
}
/* Two faults in one call: the engine is unknown and neither 0xFF nor 0xFE can occur in UTF-8. The
   engine is expected to be reported first. */
static int32_t query_engine_7_not_utf8(TessoraDbErrorV1* e) {
  static const uint8_t bytes[] = {0xFF, 0xFE};
  TessoraDbSliceV1 sql = {bytes, sizeof(bytes)};
  /* Starts at 5 so that the check below can see the output being cleared. With 0 an untouched
     output would look the same as a cleared one. */
  uint64_t out = 5;
  int32_t code = tessoradb_database_query_with_engine_v1(database, sql, NULL, 7, &out, e);
  if (out != 0) fail_check("engine 7 and text that is not UTF-8", "rows output not 0");
  return code;
}
/* Together with the row above this fixes the order of the checks: the rows output first, then the
   engine, then the SQL text. */
static int32_t query_null_rows_engine_7(TessoraDbErrorV1* e) {
  return tessoradb_database_query_with_engine_v1(database, text_slice("SELECT 1"), NULL, 7, NULL,
                                                 e);
}
static int32_t query_null_rows(TessoraDbErrorV1* e) {
  return tessoradb_connection_query_v1(connection, text_slice("SELECT 1"), NULL, NULL, e);
}
/* Three rows against a `maximum_rows` of 2. The query fails as a whole with "query returned more
   than 2 rows" rather than giving the first two. */
static int32_t query_over_the_limit(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_connection_query_v1(limited_connection,
                                       text_slice("SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3"),
                                       NULL, &out, e);
}
/* Bindings are optional, since most calls here pass null, but when they are given their size must
   be right. The result record is valid. */
static int32_t execute_short_bindings(TessoraDbErrorV1* e) {
  TessoraDbBindingsV1 bindings;
  TessoraDbExecuteResultV1 result;
  tessoradb_bindings_init_v1(&bindings);
  bindings.size -= 8;
  return tessoradb_database_execute_v1(database, text_slice("DELETE FROM t"), &bindings, &result,
                                       sizeof(result), e);
}
/* The database has no table `t`, but the closed state is expected rather than an SQL error, so the
   state is checked before the statement is prepared. */
static int32_t execute_on_a_closed_database(TessoraDbErrorV1* e) {
  return execute_on(closed_database, "DELETE FROM t", e);
}
static int32_t execute_on_a_released_database(TessoraDbErrorV1* e) {
  return execute_on(released_database, "DELETE FROM t", e);
}
/* The database handle must not slip a write into the open transaction, or run one beside it. Work
   during a transaction goes through the transaction handle. */
static int32_t execute_during_a_transaction(TessoraDbErrorV1* e) {
  return execute_on(busy_database, "CREATE TABLE u(x)", e);
}
/* Reads are refused as well as writes: the answer depends on the open transaction and not on what
   the statement does. */
static int32_t query_during_a_transaction(TessoraDbErrorV1* e) {
  return query_on(busy_database, "SELECT 1", TESSORADB_QUERY_SQLITE_V1, e);
}
static int32_t execute_on_a_closed_connection(TessoraDbErrorV1* e) {
  TessoraDbExecuteResultV1 result;
  return tessoradb_connection_execute_v1(closed_connection, text_slice("DELETE FROM t"), NULL,
                                         &result, sizeof(result), e);
}
/* The handle resolves but the snapshot is closed, so it has its own code, `snapshot_closed`. The
   released one below is an invalid argument. */
static int32_t query_a_closed_snapshot(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_snapshot_query_v1(closed_snapshot, text_slice("SELECT 1"), NULL, &out, e);
}
static int32_t query_a_released_snapshot(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_snapshot_query_v1(released_snapshot, text_slice("SELECT 1"), NULL, &out, e);
}
/* The snapshot is live, so the kind of the statement decides. The code is the same
   `write_in_query` as on a database, not a special one for snapshots. */
static int32_t query_a_snapshot_write(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_snapshot_query_v1(snapshot, text_slice("DELETE FROM t"), NULL, &out, e);
}
/* Inserts into `guarded`, which exists in `local_database` only. `committed_transaction` belongs
   to `database`, where the table is missing, yet the row expects the "already finished" message,
   so the transaction's state is checked before the SQL. */
static int32_t transaction_execute_on(uint64_t handle, TessoraDbErrorV1* e) {
  TessoraDbExecuteResultV1 result;
  return tessoradb_transaction_execute_v1(handle, text_slice("INSERT INTO guarded VALUES (2)"),
                                          NULL, &result, sizeof(result), e);
}
static int32_t execute_in_a_committed_transaction(TessoraDbErrorV1* e) {
  return transaction_execute_on(committed_transaction, e);
}
/* After the trigger's rollback a further insert must not run on its own outside a transaction. The
   handle refuses it as finished. */
static int32_t execute_in_a_rolled_back_transaction(TessoraDbErrorV1* e) {
  return transaction_execute_on(raised_transaction, e);
}
static int32_t query_in_a_released_transaction(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_transaction_query_v1(released_transaction, text_slice("SELECT 1"), NULL, &out,
                                        e);
}
/* The transaction is open and the SQL is a plain read, so the engine is the reason: the DuckDB
   engine does not see the changes of an open SQLite transaction, and the call is refused rather
   than answered without them. */
static int32_t analytical_query_in_a_transaction(TessoraDbErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_transaction_query_with_engine_v1(transaction, text_slice("SELECT 1"), NULL,
                                                    TESSORADB_QUERY_DUCKDB_V1, &out, e);
}

/* Classifies within a transaction. The output is local, and the rows vary the handle and the SQL. */
static int32_t inspect_kind_in(uint64_t handle, const char* sql, TessoraDbErrorV1* e) {
  uint32_t kind = 0;
  return tessoradb_transaction_statement_kind_v1(handle, text_slice(sql), &kind, e);
}
/* The same handle as in the execute row, but classification words the refusal differently: "SQLite
   has ended the transaction". Both are `invalid_state`. */
static int32_t inspect_in_a_committed_transaction(TessoraDbErrorV1* e) {
  return inspect_kind_in(committed_transaction, "SELECT 1", e);
}
static int32_t inspect_in_a_raised_transaction(TessoraDbErrorV1* e) {
  return inspect_kind_in(raised_transaction, "SELECT 1", e);
}
static int32_t inspect_in_a_released_transaction(TessoraDbErrorV1* e) {
  return inspect_kind_in(released_transaction, "SELECT 1", e);
}
/* Passes the owner of the open transaction instead of the transaction. The call does not look for
   the one that is open on it. */
static int32_t inspect_in_a_database_handle(TessoraDbErrorV1* e) {
  return inspect_kind_in(busy_database, "SELECT 1", e);
}
/* Classifying does not run the statement, and ROLLBACK is refused here anyway. `transaction` must
   still be open afterwards, which the state check at the end confirms. */
static int32_t inspect_rollback_in_a_transaction(TessoraDbErrorV1* e) {
  return inspect_kind_in(transaction, "ROLLBACK", e);
}
/* The two counts are given and the transaction is open, so the missing rows output is the sole
   fault, with the same message as on a database. */
static int32_t inspect_null_rows_in_a_transaction(TessoraDbErrorV1* e) {
  uint32_t kind = 0, parameters = 0;
  return tessoradb_transaction_statement_metadata_v1(transaction, text_slice("SELECT 1"), &kind,
                                                     &parameters, NULL, e);
}
/* Storage for two records stands behind the size that is passed, so the claimed 24 bytes are not
   limited to a single record. */
static int32_t inspect_long_admission_in_a_transaction(TessoraDbErrorV1* e) {
  TessoraDbStatementAdmissionV1 admission[2];
  return tessoradb_transaction_statement_admission_v1(transaction, text_slice("SELECT 1"),
                                                      admission, 24, e);
}

/* Joined by the compiler from adjacent string literals, so `word` has to be a literal. It gives
   the family's name as the library writes it, for example "string-list" with a hyphen. */
#define HANDLE_UNKNOWN(word) word " handle is invalid or released"
/* For outputs only. Records the caller passes in, such as options, policies and bindings, have the
   same wording without "output" and are written out in the table. */
#define WRONG_SIZE(record) record " output has the wrong structure size"

/* Each entry gives a label, the function that makes the call, and the class, code and message it
   must answer with. The functions work on shared handles, so a new row must be refused without
   changing them; one that succeeded could upset later rows or the final release order. Messages
   are compared as text and must follow the library's wording. */
static const MisuseRow misuse_rows[] = {
    {"remote 0", remote_zero, CALLER, "invalid_argument", "remote handle must be nonzero"},
    {"an unknown remote", remote_unknown, CALLER, "invalid_argument", HANDLE_UNKNOWN("remote")},
    {"a database handle as a remote", remote_of_a_database, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("remote")},
    {"a released remote", remote_released, CALLER, "invalid_argument", HANDLE_UNKNOWN("remote")},
    {"a remote released twice", remote_released_twice, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("remote")},
    {"a null remote status", remote_null_status, CALLER, "invalid_argument",
     "remote status output is null"},
    {"a remote status a byte short", remote_short_status, CALLER, "invalid_argument",
     WRONG_SIZE("remote status")},
    {"collect on a closed remote", remote_closed_collect, CALLER, "remote_closed",
     "remote is closed"},
    {"a retention policy 8 bytes short", remote_short_policy, CALLER, "invalid_argument",
     "retention policy has the wrong structure size"},
    {"a null retention policy", remote_null_policy, CALLER, "invalid_argument",
     "retention policy is null"},
    {"a collection report 8 bytes short", remote_short_report, CALLER, "invalid_argument",
     WRONG_SIZE("collection report")},
    {"close of a remote a database borrows", remote_close_while_borrowed, CALLER, "invalid_state",
     "remote still has open databases or snapshots"},
    {"release of an open remote", remote_release_while_borrowed, CALLER, "invalid_state",
     "remote must be closed and unborrowed before release"},
    {"remote options 8 bytes long", remote_long_options, CALLER, "invalid_argument",
     "remote options has the wrong structure size"},
    {"a null remote output", remote_null_output, CALLER, "invalid_argument",
     "remote output is null"},

    {"database 0", database_zero, CALLER, "invalid_argument", "database handle must be nonzero"},
    {"an unknown database", database_unknown, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("database")},
    {"a connection handle as a database", database_of_a_connection, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("database")},
    {"a remote handle as a database", database_of_a_remote, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("database")},
    {"a released database", database_released, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("database")},
    {"a database released twice", database_released_twice, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("database")},
    {"connect to a closed database", database_closed_connect, CALLER, "database_closed",
     "database is closed"},
    {"classify on a closed database", database_closed_kind, CALLER, "database_closed",
     "database is closed"},
    {"begin on a closed database", database_closed_begin, CALLER, "database_closed",
     "database is closed"},
    {"a null connection output", database_null_connection, CALLER, "invalid_argument",
     "connection output is null"},
    {"connection options 8 bytes short", database_short_connection_options, CALLER,
     "invalid_argument", "connection options has the wrong structure size"},
    {"open options of 200 bytes", database_odd_open_options, CALLER, "invalid_argument",
     "open options has the wrong structure size"},
    {"a null database output", database_open_null_output, CALLER, "invalid_argument",
     "database output is null"},
    {"open over a released remote", database_open_over_a_released_remote, CALLER,
     "invalid_argument", HANDLE_UNKNOWN("remote")},
    {"open over a closed remote", database_open_over_a_closed_remote, CALLER, "remote_closed",
     "remote is closed"},
    {"close of a database with a connection", database_close_with_a_connection, CALLER,
     "invalid_state", "database still has open connections"},
    {"release of an open database", database_release_while_open, CALLER, "invalid_state",
     "database must be closed and unborrowed before release"},
    {"connect during a transaction", database_busy_connect, CALLER, "invalid_state",
     "database has an active transaction"},
    {"classify during a transaction", database_busy_kind, CALLER, "invalid_state",
     "database has an active transaction"},
    {"close during a transaction", database_busy_close, CALLER, "invalid_state",
     "database has an active transaction"},
    {"a second begin", database_busy_second_begin, CALLER, "invalid_state",
     "database has an active transaction"},

    {"connection 0", connection_zero, CALLER, "invalid_argument",
     "connection handle must be nonzero"},
    {"an unknown connection", connection_unknown, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("connection")},
    {"a database handle as a connection", connection_of_a_database, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("connection")},
    {"a transaction handle as a connection", connection_of_a_transaction, CALLER,
     "invalid_argument", HANDLE_UNKNOWN("connection")},
    {"a released connection", connection_released, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("connection")},
    {"a connection released twice", connection_released_twice, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("connection")},
    {"checkpoint of a closed connection", connection_closed_checkpoint, CALLER,
     "connection_closed", "connection is closed"},
    {"classify on a closed connection", connection_closed_info, CALLER, "connection_closed",
     "connection is closed"},
    {"begin on a closed connection", connection_closed_begin, CALLER, "connection_closed",
     "connection is closed"},
    {"release of an open connection", connection_release_while_open, CALLER, "invalid_state",
     "connection must be closed before release"},
    {"a null connection status", connection_null_status, CALLER, "invalid_argument",
     "connection status output is null"},
    {"a connection status 8 bytes long", connection_long_status, CALLER, "invalid_argument",
     WRONG_SIZE("connection status")},
    {"a checkpoint result a byte short", connection_short_checkpoint, CALLER, "invalid_argument",
     WRONG_SIZE("checkpoint result")},

    {"transaction 0", transaction_zero, CALLER, "invalid_argument",
     "transaction handle must be nonzero"},
    {"an unknown transaction", transaction_unknown, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("transaction")},
    {"a database handle as a transaction", transaction_of_a_database, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("transaction")},
    {"commit of a released transaction", transaction_released, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("transaction")},
    {"a transaction released twice", transaction_released_twice, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("transaction")},
    {"state of a released transaction", transaction_released_state, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("transaction")},
    {"rollback after commit", transaction_rollback_after_commit, CALLER, "invalid_state",
     "transaction was already committed"},
    {"a null transaction state", transaction_null_state, CALLER, "invalid_argument",
     "transaction state output is null"},
    {"begin in mode 4", transaction_bad_mode, CALLER, "invalid_argument",
     "transaction mode is invalid"},
    {"a null transaction output", transaction_null_output, CALLER, "invalid_argument",
     "transaction output is null"},

    {"snapshot 0", snapshot_zero, CALLER, "invalid_argument", "snapshot handle must be nonzero"},
    {"an unknown snapshot", snapshot_unknown, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("snapshot")},
    {"a remote handle as a snapshot", snapshot_of_a_remote, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("snapshot")},
    {"a rows handle as a snapshot", snapshot_of_a_rows_handle, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("snapshot")},
    {"a released snapshot", snapshot_released, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("snapshot")},
    {"a snapshot released twice", snapshot_released_twice, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("snapshot")},
    {"release of an open snapshot", snapshot_release_while_open, CALLER, "invalid_state",
     "snapshot must be closed before release"},
    {"a null snapshot status", snapshot_null_status, CALLER, "invalid_argument",
     "snapshot status output is null"},
    {"a snapshot status 8 bytes short", snapshot_short_status, CALLER, "invalid_argument",
     WRONG_SIZE("snapshot status")},
    {"a null revision to open", snapshot_null_revision, CALLER, "invalid_argument",
     "revision or snapshot output is null"},
    {"a snapshot at an empty path", snapshot_empty_path, CALLER, "invalid_argument",
     "snapshot path is empty"},
    {"a snapshot over a closed remote", snapshot_over_a_closed_remote, CALLER, "remote_closed",
     "remote is closed"},

    {"rows 0", rows_zero, CALLER, "invalid_argument", "rows handle must be nonzero"},
    {"unknown rows", rows_unknown, CALLER, "invalid_argument", HANDLE_UNKNOWN("rows")},
    {"a database handle as rows", rows_of_a_database, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("rows")},
    {"released rows", rows_released, CALLER, "invalid_argument", HANDLE_UNKNOWN("rows")},
    {"rows released twice", rows_released_twice, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("rows")},
    {"release of rows 0", rows_release_zero, CALLER, "invalid_argument", HANDLE_UNKNOWN("rows")},
    {"a value past the last row", rows_value_out_of_bounds, CALLER, "invalid_argument",
     "row or column index is out of bounds"},
    {"the column count of a missing row", rows_column_count_out_of_bounds, CALLER,
     "invalid_argument", "row index is out of bounds"},
    {"a column name past the last", rows_name_out_of_bounds, CALLER, "invalid_argument",
     "column index is out of bounds"},
    {"a value record 8 bytes short", rows_short_value, CALLER, "invalid_argument",
     WRONG_SIZE("SQL value")},
    {"a null value record", rows_null_value, CALLER, "invalid_argument",
     "SQL value output is null"},
    {"a null row count", rows_null_row_count, CALLER, "invalid_argument",
     "row count output is null"},
    {"a null column name", rows_null_name, CALLER, "invalid_argument",
     "column name output is null"},

    {"an unknown string list", list_unknown, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("string-list")},
    {"a rows handle as a string list", list_of_a_rows_handle, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("string-list")},
    {"a null string-list count", list_null_count, CALLER, "invalid_argument",
     "string-list count output is null"},
    {"a value of the empty list", list_empty_get, CALLER, "invalid_argument",
     "empty string list has no values"},
    {"a null string-list value", list_null_get, CALLER, "invalid_argument",
     "string-list value output is null"},

    {"a null statement kind", classify_null_kind, CALLER, "invalid_argument",
     "statement kind output is null"},
    {"a null parameter count", classify_null_parameter_count, CALLER, "invalid_argument",
     "statement metadata output is null"},
    {"a null metadata rows output", classify_null_rows, CALLER, "invalid_argument",
     "statement metadata output is null"},
    {"an admission a byte short", classify_short_admission, CALLER, "invalid_argument",
     WRONG_SIZE("statement admission")},
    {"null SQL with a length", classify_null_sql, CALLER, "invalid_argument",
     "SQL data is null for a nonempty slice"},
    {"SQL that is not UTF-8", classify_not_utf8, CALLER, "invalid_argument",
     "SQL is not valid UTF-8"},
    {"BEGIN classified", classify_begin, CALLER, "transaction_control_sql",
     "query and execute do not accept transaction-control SQL"},
    {"COMMIT's metadata", classify_commit, CALLER, "transaction_control_sql",
     "query and execute do not accept transaction-control SQL"},

    {"a null database status", status_null, CALLER, "invalid_argument",
     "database status output is null"},
    {"a database status of 127 bytes", status_short, CALLER, "invalid_argument",
     WRONG_SIZE("database status")},
    {"a database status of 129 bytes", status_long, CALLER, "invalid_argument",
     WRONG_SIZE("database status")},
    {"status of a released database", status_released, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("database")},
    {"a null sync result", sync_null, CALLER, "invalid_argument", "sync result output is null"},
    {"a sync result a byte short", sync_short, CALLER, "invalid_argument",
     WRONG_SIZE("sync result")},
    {"sync of a closed database", sync_closed, CALLER, "database_closed", "database is closed"},
    {"sync during a transaction", sync_busy, CALLER, "invalid_state",
     "database has an active transaction"},
    {"sync without a remote", sync_without_remote, CALLER, "remote_required",
     "database has no remote"},
    {"sync of a connection handle", sync_of_a_connection, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("database")},
    {"a null sync policy", policy_null, CALLER, "invalid_argument", "sync policy is null"},
    {"a sync policy 8 bytes short", policy_short, CALLER, "invalid_argument",
     "sync policy has the wrong structure size"},
    {"sync policy mode 3", policy_mode_3, CALLER, "invalid_argument",
     "sync policy mode is invalid"},
    {"a policy for a closed database", policy_closed, CALLER, "database_closed",
     "database is closed"},
    {"a policy during a transaction", policy_busy, CALLER, "invalid_state",
     "database has an active transaction"},
    {"a null conflict resolution", resolve_null, CALLER, "invalid_argument",
     "conflict resolution output is null"},
    {"a conflict resolution 8 bytes long", resolve_long, CALLER, "invalid_argument",
     WRONG_SIZE("conflict resolution")},
    {"resolution on a closed database", resolve_closed, CALLER, "database_closed",
     "database is closed"},
    {"resolution without a remote", resolve_without_remote, CALLER, "remote_required",
     "database has no remote"},
    {"a null quarantine count", quarantine_null, CALLER, "invalid_argument",
     "quarantine count output is null"},
    {"clear quarantine of a closed database", quarantine_closed, CALLER, "database_closed",
     "database is closed"},
    {"clear quarantine during a transaction", quarantine_busy, CALLER, "invalid_state",
     "database has an active transaction"},
    {"clear quarantine of an unknown database", quarantine_unknown, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("database")},

    {"re-encryption between equal handles", reencrypt_equal_handles, CALLER, "invalid_argument",
     "source and target Remote handles must be distinct"},
    {"re-encryption between handles 0 and 0", reencrypt_equal_zero_handles, CALLER,
     "invalid_argument", "source and target Remote handles must be distinct"},
    {"re-encryption with null options", reencrypt_null_options, CALLER, "invalid_argument",
     "reencryption options are null"},
    {"re-encryption options 8 bytes short", reencrypt_short_options, CALLER, "invalid_argument",
     "reencryption options has the wrong structure size"},
    {"a null key-rotation report", reencrypt_null_report, CALLER, "invalid_argument",
     "key-rotation report output is null"},
    {"a key-rotation report a byte short", reencrypt_short_report, CALLER, "invalid_argument",
     WRONG_SIZE("key-rotation report")},
    {"re-encryption into a closed remote", reencrypt_into_a_closed_remote, CALLER,
     "remote_closed", "target remote is closed"},
    {"re-encryption from a released remote", reencrypt_from_a_released_remote, CALLER,
     "invalid_argument", HANDLE_UNKNOWN("remote")},
    {"re-encryption from a database handle", reencrypt_from_a_database, CALLER,
     "invalid_argument", HANDLE_UNKNOWN("remote")},
    {"a source key without its flag", reencrypt_stray_source_key, CALLER, "invalid_argument",
     "source-key bytes require the source-key flag"},
    {"re-encryption with flag 4", reencrypt_unknown_flag, CALLER, "invalid_argument",
     "reencryption options contain unknown flags"},

    {"a null execute result", execute_null_result, CALLER, "invalid_argument",
     "execute result output is null"},
    {"an execute result of 16 bytes", execute_short_result, CALLER, "invalid_argument",
     WRONG_SIZE("execute result")},
    {"a query executed", execute_a_query, CALLER, "read_in_execute",
     "execute accepts only mutating SQL"},
    {"BEGIN executed", execute_begin, CALLER, "transaction_control_sql",
     "query and execute do not accept transaction-control SQL"},
    {"a write queried", query_a_write, CALLER, "write_in_query",
     "query accepts only read-only SQL"},
    {"engine 7", query_engine_7, CALLER, "invalid_argument", "query engine is unknown"},
    {"engine 7 before text that is not UTF-8", query_engine_7_not_utf8, CALLER,
     "invalid_argument", "query engine is unknown"},
    {"a null rows output with engine 7", query_null_rows_engine_7, CALLER, "invalid_argument",
     "rows output is null"},
    {"a null rows output", query_null_rows, CALLER, "invalid_argument", "rows output is null"},
    {"three rows where two are allowed", query_over_the_limit, CALLER, "result_limit_exceeded",
     "query returned more than 2 rows"},
    {"bindings 8 bytes short", execute_short_bindings, CALLER, "invalid_argument",
     "bindings has the wrong structure size"},
    {"execute on a closed database", execute_on_a_closed_database, CALLER, "database_closed",
     "database is closed"},
    {"execute on a released database", execute_on_a_released_database, CALLER,
     "invalid_argument", HANDLE_UNKNOWN("database")},
    {"execute during a transaction", execute_during_a_transaction, CALLER, "invalid_state",
     "database has an active transaction"},
    {"query during a transaction", query_during_a_transaction, CALLER, "invalid_state",
     "database has an active transaction"},
    {"execute on a closed connection", execute_on_a_closed_connection, CALLER,
     "connection_closed", "connection is closed"},
    {"query of a closed snapshot", query_a_closed_snapshot, CALLER, "snapshot_closed",
     "snapshot is closed"},
    {"query of a released snapshot", query_a_released_snapshot, CALLER, "invalid_argument",
     HANDLE_UNKNOWN("snapshot")},
    {"a write queried on a snapshot", query_a_snapshot_write, CALLER, "write_in_query",
     "query accepts only read-only SQL"},
    {"execute in a committed transaction", execute_in_a_committed_transaction, CALLER,
     "invalid_state", "transaction is already finished or released"},
    {"execute in a transaction RAISE(ROLLBACK) ended", execute_in_a_rolled_back_transaction,
     CALLER, "invalid_state", "transaction is already finished or released"},
    {"query in a released transaction", query_in_a_released_transaction, CALLER,
     "invalid_argument", HANDLE_UNKNOWN("transaction")},
    {"an analytical query in a transaction", analytical_query_in_a_transaction, CALLER,
     "invalid_state", "analytical queries cannot see an open transaction"},

    {"classify in a committed transaction", inspect_in_a_committed_transaction, CALLER,
     "invalid_state", "SQLite has ended the transaction"},
    {"classify in a transaction RAISE(ROLLBACK) ended", inspect_in_a_raised_transaction, CALLER,
     "invalid_state", "SQLite has ended the transaction"},
    {"classify in a released transaction", inspect_in_a_released_transaction, CALLER,
     "invalid_argument", HANDLE_UNKNOWN("transaction")},
    {"a database handle as a transaction to classify in", inspect_in_a_database_handle, CALLER,
     "invalid_argument", HANDLE_UNKNOWN("transaction")},
    {"ROLLBACK classified in a transaction", inspect_rollback_in_a_transaction, CALLER,
     "transaction_control_sql", "query and execute do not accept transaction-control SQL"},
    {"a null metadata rows output in a transaction", inspect_null_rows_in_a_transaction, CALLER,
     "invalid_argument", "statement metadata output is null"},
    {"an admission of 24 bytes in a transaction", inspect_long_admission_in_a_transaction,
     CALLER, "invalid_argument", WRONG_SIZE("statement admission")},

    {"a revision of 63 characters", revision_63, CALLER, "invalid_argument",
     "revision must contain exactly 64 hexadecimal characters"},
    {"a revision of 65 characters", revision_65, CALLER, "invalid_argument",
     "revision must contain exactly 64 hexadecimal characters"},
    {"a revision with a g", revision_with_g, CALLER, "invalid_argument",
     "revision contains a non-hexadecimal character"},
    {"a null parsed revision", revision_null_output, CALLER, "invalid_argument",
     "revision output is null"},
    {"a revision formatted into null", revision_format_null, CALLER, "invalid_argument",
     "revision or text output is null"},
};

/* ---- Calls from inside a host storage callback --------------------------- */

#define STORAGE_CALLS 4

/* A host bucket that holds nothing; the first callback the library makes
   into it calls back into the library, as a careless host might. */
typedef struct Reentering {
  /* Set on the first callback, so that the calls below are made once however many callbacks the
     library needs. */
  int ran;
  /* What the library's probe answered inside the callback. It must be 1 there and 0 once the outer
     call has returned. */
  int32_t active;
  /* Results by position: the same index stands for the same call in `codes`, `errors`,
     `storage_call_names` and the body of reenter. */
  int32_t codes[STORAGE_CALLS];
  TessoraDbErrorV1 errors[STORAGE_CALLS];
} Reentering;

/* In the order in which reenter makes the calls. The check also relies on the close being at index
   2, as its expected message differs. */
static const char* const storage_call_names[STORAGE_CALLS] = {
    "remote status", "database status", "database close", "re-encryption"};

/* Makes four application calls from within a storage callback and stores what they answer. Nothing
   is judged here: the results are compared in check_calls_from_a_storage_callback, after the outer
   call has returned. */
static void reenter(Reentering* host) {
  TessoraDbRemoteStatusV1 remote_status;
  TessoraDbDatabaseStatusV1 database_status;
  TessoraDbReencryptOptionsV1 options = rotation_options();
  TessoraDbKeyRotationReportV1 report;
  int i;
  /* `ran` is set before the calls are made, so if one of them reached a callback again, this test
     would stop it from going round once more. */
  if (host->ran) return;
  host->ran = 1;
  host->active = tessoradb_internal_storage_callback_active_v1();
  /* Each call gets its own initialised record, because the four messages have to last until the
     outer call is over. */
  for (i = 0; i < STORAGE_CALLS; ++i) tessoradb_error_init_v1(&host->errors[i]);
  host->codes[0] = tessoradb_remote_status_v1(remote, &remote_status, sizeof(remote_status),
                                              &host->errors[0]);
  host->codes[1] = tessoradb_database_status_v1(database, &database_status,
                                                sizeof(database_status), &host->errors[1]);
  /* The database is open and needed later, so the refusal must leave it as it is. Its message is
     the one that speaks of a recursive close. */
  host->codes[2] = tessoradb_database_close_v1(local_database, &host->errors[2]);
  /* Names two live remotes and valid options. If it were let through, `target_remote` would no
     longer be empty and the first rotation at the end would not publish. */
  host->codes[3] = tessoradb_admin_reencrypt_v1(remote, target_remote, &options, &report,
                                                sizeof(report), &host->errors[3]);
}

/* Answers that the object is missing, without emitting bytes. The context is the Reentering record
   that was put into the adapter table. */
static int32_t host_get(void* c, const TessoraDbRuntimeBytesV1* k, TessoraDbRuntimeEmitV1 emit,
                        void* s, TessoraDbRuntimeHostErrorV1* e) {
  (void)k, (void)emit, (void)s, (void)e;
  reenter((Reentering*)c);
  return 2; /* missing */
}
/* Reports success but keeps nothing, so a later get still says missing. */
static int32_t host_put(void* c, const TessoraDbRuntimeBytesV1* k, const TessoraDbRuntimeBytesV1* v,
                        TessoraDbRuntimeHostErrorV1* e) {
  (void)k, (void)v, (void)e;
  reenter((Reentering*)c);
  return 0;
}
static int32_t host_exists(void* c, const TessoraDbRuntimeBytesV1* k, int32_t* present,
                           TessoraDbRuntimeHostErrorV1* e) {
  (void)k, (void)e;
  reenter((Reentering*)c);
  *present = 0;
  return 0;
}
/* Succeeds without emitting a name, which is an empty listing. */
static int32_t host_list(void* c, const TessoraDbRuntimeBytesV1* p, TessoraDbRuntimeEmitV1 emit,
                         void* s, TessoraDbRuntimeHostErrorV1* e) {
  (void)p, (void)emit, (void)s, (void)e;
  reenter((Reentering*)c);
  return 0;
}
/* Deleting succeeds although there is nothing to delete, in keeping with a bucket without objects. */
static int32_t host_delete(void* c, const TessoraDbRuntimeBytesV1* k,
                           TessoraDbRuntimeHostErrorV1* e) {
  (void)k, (void)e;
  reenter((Reentering*)c);
  return 0;
}
/* Serves both as `head_get` and as `floor_get`: neither cell has a value in this bucket. */
static int32_t host_cell_get(void* c, TessoraDbRuntimeEmitV1 emit, void* s,
                             TessoraDbRuntimeHostErrorV1* e) {
  (void)emit, (void)s, (void)e;
  reenter((Reentering*)c);
  return 2; /* missing */
}
/* Used for both cells too. The call itself succeeds but reports that the swap did not take place,
   so no value can appear in a cell. */
static int32_t host_cell_swap(void* c, uint32_t has_expected, const TessoraDbRuntimeBytesV1* x,
                              const TessoraDbRuntimeBytesV1* r, int32_t* swapped,
                              TessoraDbRuntimeHostErrorV1* e) {
  (void)has_expected, (void)x, (void)r, (void)e;
  reenter((Reentering*)c);
  *swapped = 0;
  return 0;
}
/* The one callback that does not call back into the library. It leaves the counters as it received
   them. */
static void host_counters(void* c, TessoraDbRuntimeBucketCounterSnapshotV1* counters) {
  (void)c, (void)counters;
}

/* Each call from inside the callback is refused, and every handle it
   names is untouched: the program goes on using them. */
static void check_calls_from_a_storage_callback(void) {
  /* Static storage starts out zeroed, so `ran` is 0, and the record stays valid for as long as the
     remote has it as its context. */
  static Reentering host;
  TessoraDbRuntimeBucketAdapterV1 table;
  TessoraDbRetentionPolicyV1 policy;
  TessoraDbCollectionReportV1 report;
  uint64_t storage_remote = 0;
  int i;
  /* Fills in the record first; the context and the callbacks are then set on top of it. The other
     way round, the init call could undo them. */
  tessoradb_runtime_bucket_adapter_init_v1(&table);
  table.context = &host;
  table.get = host_get;
  table.put = host_put;
  table.exists = host_exists;
  table.list = host_list;
  table.delete_object = host_delete;
  /* The head and floor cells share one pair of functions, since both are empty and both only have
     to lead into reenter. */
  table.head_get = host_cell_get;
  table.head_swap = host_cell_swap;
  table.floor_get = host_cell_get;
  table.floor_swap = host_cell_swap;
  table.counters = host_counters;
  expect_ok("remote over host storage",
            tessoradb_remote_from_storage_v1(&table, NULL, &storage_remote, &error), &error);
  tessoradb_retention_policy_init_v1(&policy);
  /* Used to make the library touch the storage. Its own result is not checked: on a bucket that
     holds nothing it may succeed or fail, and what counts is that a callback ran. */
  tessoradb_remote_collect_v1(storage_remote, &policy, &report, sizeof(report), &error);
  /* Releases whatever message the collection may have left, so that the record is free for the
     close below. */
  tessoradb_error_release_v1(&error);
  /* Without a callback the recorded codes are still zero from static storage and say nothing, so
     this is reported as a failure by itself. */
  if (!host.ran) {
    fail_check("calls from a storage callback", "the callback never ran");
  } else {
    if (host.active != 1) fail_check("calls from a storage callback", "probe did not answer 1");
    for (i = 0; i < STORAGE_CALLS; ++i) {
      char what[100];
      snprintf(what, sizeof(what), "%s from a storage callback", storage_call_names[i]);
      /* Index 2 is the close of `local_database`, which has a message of its own. The other three
         share the one for a recursive application call. */
      expect_failure(what, host.codes[i], &host.errors[i], CALLER, "invalid_state",
                     i == 2 ? "recursive close from a storage callback is refused"
                            : "recursive application call from a storage callback is refused");
    }
  }
  /* The mark must be gone once the collection has returned. The close and release that follow are
     application calls too, and have to be accepted. */
  if (tessoradb_internal_storage_callback_active_v1() != 0) {
    fail_check("after a storage callback", "probe did not answer 0");
  }
  /* No database or snapshot was opened over this remote, so nothing borrows it and the close goes
     through. */
  expect_ok("close", tessoradb_remote_close_v1(storage_remote, &error), &error);
  expect_ok("release", tessoradb_remote_release_v1(storage_remote, &error), &error);
}

/* ---- Calls from the database's own synchronisation hook ---------------- */

#define HOOK_CALLS 8

/* What the hook tried on its own database, read once `done` is set. */
typedef struct HookCalls {
  /* Atomic because the host writes it while the hook may be reading it from another thread: the
     database synchronises by itself, and the handle is known only after the open has returned. */
  _Atomic uint64_t database; /* 0 until the host knows it */
  /* The hook sets it last and the host reads it first. That order makes the plain arrays below
     visible to the host without a lock. */
  atomic_int done;
  /* Written by the hook before `done` is set and read by the host after it, so these two arrays
     need not be atomic. */
  int32_t codes[HOOK_CALLS];
  TessoraDbErrorV1 errors[HOOK_CALLS];
} HookCalls;

/* In the order of the calls in call_own_database. The index links a name to its code and its
   record. */
static const char* const hook_call_names[HOOK_CALLS] = {
    "status",          "sync",           "set sync policy", "resolve conflict",
    "clear quarantine", "statement kind", "execute",         "query"};

/* The hook given to the hooked database. It tries eight calls on the database that is calling it
   and stores the answers; the host compares them once `done` is set, so no check runs on the
   hook's thread. */
static void call_own_database(void* user_data, TessoraDbSyncResultV1* result) {
  HookCalls* calls = (HookCalls*)user_data;
  uint64_t own = atomic_load(&calls->database);
  TessoraDbDatabaseStatusV1 status;
  TessoraDbSyncResultV1 sync_result;
  TessoraDbSyncPolicyV1 policy;
  TessoraDbConflictResolutionV1 resolution;
  TessoraDbExecuteResultV1 executed;
  uint64_t cleared = 0, out = 0;
  uint32_t kind = 0;
  int i;
  /* The hook has to release the result it is given. This comes before the early return, so runs of
     the hook that do nothing else release theirs as well. */
  tessoradb_sync_result_release_v1(result);
  /* A first cycle may finish before the host has stored the handle; that run is skipped and a
     later one does the work. Once `done` is set, the results are left alone, because the host may
     be reading them. */
  if (own == 0 || atomic_load(&calls->done)) return;
  for (i = 0; i < HOOK_CALLS; ++i) tessoradb_error_init_v1(&calls->errors[i]);
  /* Initialised before the calls, which are expected to be refused, so that the releases below
     work on defined records. */
  tessoradb_sync_result_init_v1(&sync_result);
  tessoradb_sync_policy_init_v1(&policy);
  tessoradb_conflict_resolution_init_v1(&resolution);
  calls->codes[0] = tessoradb_database_status_v1(own, &status, sizeof(status), &calls->errors[0]);
  /* A sync from within the hook would wait for, or start, the very cycle that is reporting. It has
     to be refused at once. */
  calls->codes[1] =
      tessoradb_database_sync_v1(own, &sync_result, sizeof(sync_result), &calls->errors[1]);
  calls->codes[2] = tessoradb_database_set_sync_policy_v1(own, &policy, &status, sizeof(status),
                                                          &calls->errors[2]);
  calls->codes[3] = tessoradb_database_resolve_conflict_v1(own, &resolution, sizeof(resolution),
                                                           &calls->errors[3]);
  calls->codes[4] = tessoradb_database_clear_quarantine_records_v1(own, &cleared,
                                                                   &calls->errors[4]);
  calls->codes[5] = tessoradb_database_statement_kind_v1(own, text_slice("SELECT 1"), &kind,
                                                         &calls->errors[5]);
  /* A write that was let through would give the database something new to synchronise and lead to
     the hook again. `u` must not be created. */
  calls->codes[6] = tessoradb_database_execute_v1(own, text_slice("CREATE TABLE u(x)"), NULL,
                                                  &executed, sizeof(executed), &calls->errors[6]);
  calls->codes[7] = tessoradb_database_query_v1(own, text_slice("SELECT 1"), NULL, &out,
                                                &calls->errors[7]);
  /* Released even though the calls should have been refused. If one did succeed, its result or
     rows are not left behind. */
  tessoradb_sync_result_release_v1(&sync_result);
  tessoradb_conflict_resolution_release_v1(&resolution);
  tessoradb_rows_release_v1(out, NULL);
  /* Must stay the last statement: from here on the host reads the codes and the records. */
  atomic_store(&calls->done, 1);
}

/* A database synchronising automatically whose hook uses the database
   itself: every call is refused, and the host's own calls still work. */
static void check_calls_from_the_sync_hook(void) {
  /* Zeroed at the start, so `database` is 0 and `done` is unset. Static, so that the pointer held
     by the database stays valid for a hook that runs late. */
  static HookCalls calls;
  char bucket[300], path[300];
  TessoraDbOpenOptionsV1 options;
  uint64_t hooked_remote, hooked = 0;
  /* 10,000,000 nanoseconds are 10 milliseconds. With the 2000 rounds of the loop below, the host
     waits for about 20 seconds before it gives up. */
  struct timespec pause = {0, 10000000};
  int waited, i;

  /* A remote over an empty bucket of its own, so this database's commits do not move the published
     revision that `database` and the snapshots rely on. */
  hooked_remote = open_remote(scratch_path(bucket, sizeof(bucket), 1));
  tessoradb_open_options_init_v1(&options); /* automatic synchronisation */
  /* Set after the init call and before the open, since the options are handed over there. The user
     data is the record that the hook casts back. */
  options.on_sync = call_own_database;
  options.on_sync_user_data = &calls;
  scratch_path(path, sizeof(path), 0);
  expect_ok("open with a hook",
            tessoradb_open_v1(text_slice(path), hooked_remote, &options, &hooked, &error), &error);
  /* Only now is the handle known. Until this store the hook sees 0 and returns without trying its
     calls. */
  atomic_store(&calls.database, hooked);
  execute(hooked, "CREATE TABLE published(x)"); /* something to synchronise */
  /* Polls because the hook runs on another thread. The loop ends early as soon as the hook is
     done, so the full wait is paid only when it does not come. */
  for (waited = 0; waited < 2000 && !atomic_load(&calls.done); ++waited) {
    nanosleep(&pause, NULL);
  }
  /* Reads the flag again, as the loop may have ended by running out of rounds. In that case the
     arrays are not looked at. */
  if (!atomic_load(&calls.done)) {
    fail_check("calls from the sync hook", "the hook never ran");
  } else {
    for (i = 0; i < HOOK_CALLS; ++i) {
      char what[100];
      snprintf(what, sizeof(what), "%s from the database's own sync hook", hook_call_names[i]);
      /* One message for all eight calls, whether they read, write or configure. */
      expect_failure(what, calls.codes[i], &calls.errors[i], CALLER, "invalid_state",
                     "a database cannot be used from inside its own synchronisation hook");
    }
  }
  /* The same kind of statement that the hook was refused, now from the host: the refusal belongs
     to the hook and does not stay with the database. */
  execute(hooked, "CREATE TABLE after_the_hook(x)");
  /* The database goes first, because the remote refuses to close while a database borrows it. */
  expect_ok("close", tessoradb_database_close_v1(hooked, &error), &error);
  expect_ok("release", tessoradb_database_release_v1(hooked, &error), &error);
  expect_ok("close", tessoradb_remote_close_v1(hooked_remote, &error), &error);
  expect_ok("release", tessoradb_remote_release_v1(hooked_remote, &error), &error);
}

/* ---- The live handles afterwards, used and released in order ------------ */

/* The database the rows refused still reports, takes a policy and
   synchronises; the closed one still reports; the remote's revision can
   be rotated into the target twice, the second time publishing nothing. */
static void check_status_sync_and_rotation(void) {
  TessoraDbDatabaseStatusV1 status;
  TessoraDbSyncPolicyV1 policy;
  TessoraDbSyncResultV1 result;
  TessoraDbReencryptOptionsV1 options = rotation_options();
  TessoraDbKeyRotationReportV1 report;
  /* Two rounds with the same options and the same target, so the second one finds what the first
     has left there. */
  int round;

  expect_ok("status of a closed database",
            tessoradb_database_status_v1(closed_database, &status, sizeof(status), &error),
            &error);
  /* A closed database reports sync state 9 together with the closed flag. An open one under a
     manual policy reads 1 and 0 below. */
  if (status.sync_state != 9 || status.closed != 1) fail_check("closed status", "not 9, closed");
  /* The init call supplies a valid size and the defaults, and then the mode is chosen. With a
     manual policy the sync below is the host's own call. */
  tessoradb_sync_policy_init_v1(&policy);
  policy.mode = TESSORADB_SYNC_MANUAL_V1;
  expect_ok("manual policy after the rows",
            tessoradb_database_set_sync_policy_v1(database, &policy, &status, sizeof(status),
                                                  &error),
            &error);
  /* The call waits for a cycle the driver had begun: it answers the state
     it leads to, never that cycle, and the state read afterwards agrees. */
  if (status.sync_state != 1 || status.closed != 0) fail_check("manual policy", "not manual");
  /* Asks again through the plain status call: the answer given by the policy call must be the
     state that lasts, not one that held for a moment. */
  expect_ok("status after the manual policy",
            tessoradb_database_status_v1(database, &status, sizeof(status), &error), &error);
  if (status.sync_state != 1 || status.closed != 0) {
    fail_check("status after the manual policy", "not manual");
  }
  /* Paired with the release further down, which frees what the sync may have put into the result. */
  tessoradb_sync_result_init_v1(&result);
  expect_ok("sync after the rows",
            tessoradb_database_sync_v1(database, &result, sizeof(result), &error), &error);
  /* Either outcome is right: the database may have reached the revision in an earlier cycle
     (unchanged) or reach it now (pulled). In both cases the result must name the one published
     revision. */
  if ((result.outcome != TESSORADB_SYNC_UNCHANGED_V1 &&
       result.outcome != TESSORADB_SYNC_PULLED_V1) ||
      result.has_revision != 1 || memcmp(result.revision, revision, 32) != 0) {
    fail_check("sync after the rows", "not on the published revision");
  }
  tessoradb_sync_result_release_v1(&result);

  /* Round 0 must publish into the empty target, with `published` at 1. Round 1 finds the same
     content already there and must report 0. The source revision is the published one both times. */
  for (round = 0; round < 2; ++round) {
    expect_ok("rotation after the rows",
              tessoradb_admin_reencrypt_v1(remote, target_remote, &options, &report,
                                           sizeof(report), &error),
              &error);
    if (report.published != (round == 0 ? 1u : 0u) ||
        memcmp(report.source_revision, revision, 32) != 0) {
      fail_check("rotation after the rows", "report");
    }
  }
}

/* Checks the live handles first, while the rest are still in place, then releases them from the
   dependants down to what they depend on: transactions, snapshots, connections, databases,
   remotes. */
static void use_and_release_everything(void) {
  uint64_t count = 0;
  uint32_t state = 0, kind = 0;
  TessoraDbSnapshotStatusV1 snapshot_status;
  TessoraDbCheckpointResultV1 checkpoint;
  TessoraDbSliceV1 name;

  /* The rows moved nothing: each live handle still answers. */
  expect_ok("column names after the rows", tessoradb_rows_column_name_count_v1(rows, &count, &error),
            &error);
  expect_ok("a column name after the rows", tessoradb_rows_column_name_v1(rows, 1, &name, &error),
            &error);
  /* Index 1 is the second name, `b`. The slice is compared by length and first byte, since it
     carries its length and need not end in a nul. */
  if (count != 2 || name.length != 1 || name.data[0] != 'b') fail_check("rows", "column names");
  /* Comes after `name` has been checked, so the text is not read once its rows are gone. */
  expect_ok("release", tessoradb_rows_release_v1(rows, &error), &error);
  expect_ok("state after the rows", tessoradb_transaction_state_v1(transaction, &state, &error),
            &error);
  /* State 1 is an open transaction. The rows tried to commit, close and classify around it, and
     none of them may have ended it. */
  if (state != 1) fail_check("transaction after the rows", "not open");
  /* Ends the transaction that kept `busy_database` blocked. The next call is one that was refused
     during the rows and must now succeed. */
  expect_ok("commit", tessoradb_transaction_commit_v1(transaction, &error), &error);
  expect_ok("classify after the commit",
            tessoradb_database_statement_kind_v1(busy_database, text_slice("SELECT 1"), &kind,
                                                 &error),
            &error);
  expect_ok("checkpoint after the rows",
            tessoradb_connection_checkpoint_v1(connection, &checkpoint, sizeof(checkpoint),
                                               &error),
            &error);
  expect_ok("snapshot after the rows",
            tessoradb_snapshot_status_v1(snapshot, &snapshot_status, sizeof(snapshot_status),
                                         &error),
            &error);
  /* The snapshot was refused a release, a write and short outputs, and must still be open at the
     same revision. */
  if (snapshot_status.closed != 0 || memcmp(snapshot_status.revision, revision, 32) != 0) {
    fail_check("snapshot after the rows", "status");
  }

  /* Called before the cleanup, as it needs `database`, `closed_database`, `remote` and
     `target_remote` with their handles still valid. */
  check_status_sync_and_rotation();

  /* Both are finished by now, one by the commit above and one in make_handles, so only their
     handles are left to release. */
  expect_ok("release", tessoradb_transaction_release_v1(transaction, &error), &error);
  expect_ok("release", tessoradb_transaction_release_v1(committed_transaction, &error), &error);
  expect_ok("close", tessoradb_snapshot_close_v1(snapshot, &error), &error);
  expect_ok("release", tessoradb_snapshot_release_v1(snapshot, &error), &error);
  /* Already closed in make_handles, so a second close is not needed. The same goes for the closed
     connection, database and remote further down. */
  expect_ok("release", tessoradb_snapshot_release_v1(closed_snapshot, &error), &error);
  expect_ok("close", tessoradb_connection_close_v1(connection, &error), &error);
  expect_ok("release", tessoradb_connection_release_v1(connection, &error), &error);
  expect_ok("release", tessoradb_connection_release_v1(closed_connection, &error), &error);
  /* Possible only after `connection` has been closed: the row on closing this database was refused
     for exactly that reason. */
  expect_ok("close", tessoradb_database_close_v1(database, &error), &error);
  expect_ok("release", tessoradb_database_release_v1(database, &error), &error);
  expect_ok("close", tessoradb_database_close_v1(busy_database, &error), &error);
  expect_ok("release", tessoradb_database_release_v1(busy_database, &error), &error);
  expect_ok("release", tessoradb_database_release_v1(closed_database, &error), &error);
  /* Released before its database is closed, even though SQLite ended the transaction long ago: the
     handle is still the host's to give back. */
  expect_ok("release", tessoradb_transaction_release_v1(raised_transaction, &error), &error);
  /* The remaining connection of `local_database`. While it is open the database cannot be closed. */
  expect_ok("close", tessoradb_connection_close_v1(limited_connection, &error), &error);
  expect_ok("release", tessoradb_connection_release_v1(limited_connection, &error), &error);
  expect_ok("close", tessoradb_database_close_v1(local_database, &error), &error);
  expect_ok("release", tessoradb_database_release_v1(local_database, &error), &error);
  /* The database and the snapshots that borrowed it are gone, so the close that was refused during
     the rows is accepted here. */
  expect_ok("close", tessoradb_remote_close_v1(remote, &error), &error);
  expect_ok("release", tessoradb_remote_release_v1(remote, &error), &error);
  expect_ok("release", tessoradb_remote_release_v1(closed_remote, &error), &error);
  /* Both this remote and the source stay open until the rotation has run. No database was opened
     over it, so nothing else holds it back. */
  expect_ok("close", tessoradb_remote_close_v1(target_remote, &error), &error);
  expect_ok("release", tessoradb_remote_release_v1(target_remote, &error), &error);
}

int main(void) {
  /* The paths used below lie in this directory, so without it no handle can be made and the
     program stops with a failure code before the first check. */
  if (!make_scratch_base("app-abi-misuse")) {
    fprintf(stderr, "no scratch directory\n");
    return 1;
  }
  /* Has to come before make_handles, the first function that passes the record to the library. */
  tessoradb_error_init_v1(&error);
  make_handles();
  /* The count is computed from the array, so a row added to the table is run without a change
     here. */
  check_misuse_rows(misuse_rows, sizeof(misuse_rows) / sizeof(misuse_rows[0]));
  /* Works with a remote and a database of its own, so it leaves the shared handles alone. The
     storage check after it does name shared ones and needs them still open. */
  check_calls_from_the_sync_hook();
  check_calls_from_a_storage_callback();
  /* Last, because it releases the handles that the checks before it use. It also tests that those
     checks have left them usable. */
  use_and_release_everything();
  /* The value it returns becomes the exit status of the program. */
  return finish("application ABI misuse");
}
