/* The owners of the application interface as a C host drives them:
   remotes, databases over them, connections, transactions and snapshots,
   their refusals in every wrong order, then the clean order of
   close and release. This program includes only the public header and
   links only the shared library. Every refusal must answer 1 with its
   class, code and text, and leave the outputs empty. */
#define _POSIX_C_SOURCE 200809L
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessoradb/tessoradb.h"

/* Failed checks are counted instead of ending the program, so one run reports them all. main turns
   a nonzero count into exit status 1. */
static int failures = 0;

/* Returns to the caller after reporting. A function whose next steps need the missing result has
   to stop by itself. */
static void fail_check(const char* what, const char* detail) {
  fprintf(stderr, "FAILED: %s: %s\n", what, detail);
  ++failures;
}

/* The slice borrows the string and is valid for as long as value is. The length comes from strlen,
   so value must not be null and the terminator is not counted. */
static TessoraDbSliceV1 text(const char* value) {
  TessoraDbSliceV1 slice;
  slice.data = (const uint8_t*)value;
  slice.length = strlen(value);
  return slice;
}

/* Compares by length because the buffer is not taken to be zero-terminated. For an empty text
   memcmp is skipped, so a null data pointer never reaches it. */
static int buffer_is(const TessoraDbBufferV1* buffer, const char* expected) {
  size_t length = strlen(expected);
  return buffer->length == length && (length == 0 || memcmp(buffer->data, expected, length) == 0);
}

/* One call's outcome against the expected refusal (class as the caller
   reads it, 0..3); releases the record. */
static void expect_refusal(const char* what, int32_t rc, TessoraDbErrorV1* error,
                           uint32_t error_class, const char* code, const char* message) {
  /* The tests form one chain, so a wrong answer counts as a single failure. The return code comes
     first, because the record describes a refusal only when the call answered 1. */
  if (rc != 1) {
    fail_check(what, "did not answer 1");
  } else if (error->error_class != error_class + 1) {
    /* The record holds the class plus one: class 0 as the caller reads it is stored as 1. A record
       whose class was left at 0 therefore does not pass for class 0. */
    fail_check(what, "wrong class");
  } else if (!buffer_is(&error->code, code)) {
    fail_check(what, "wrong code");
  } else if (!buffer_is(&error->message, message)) {
    /* Printed by length, for want of a terminator; the precision argument of %.*s has to be an
       int. */
    fprintf(stderr, "  message: %.*s\n", (int)error->message.length,
            (const char*)error->message.data);
    fail_check(what, "wrong message");
  }
  /* Reached from every branch, so the same record can go straight into the next call without
     another init. */
  tessoradb_error_release_v1(error);
}

/* On failure the record's message is printed before the check is counted. The record is released
   on success too, which keeps it ready for reuse. */
static void expect_success(const char* what, int32_t rc, TessoraDbErrorV1* error) {
  if (rc != 0) {
    fprintf(stderr, "  error: %.*s\n", (int)error->message.length,
            (const char*)error->message.data);
    fail_check(what, "did not answer 0");
  }
  tessoradb_error_release_v1(error);
}

/* Checks the half-open range from..to. Callers start at 4 to skip a leading size field, or at 8 to
   skip the header of a nested record. */
static int is_zero(const void* bytes, size_t from, size_t to) {
  const uint8_t* b = (const uint8_t*)bytes;
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) return 0;
  }
  return 1;
}

/* ---- Remotes ---------------------------------------------------------- */

static void remote_constructor_refusals(const char* bucket) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  /* An arbitrary nonzero value. A refused call has to overwrite it with 0, so that a host cannot
     mistake an old number for a new handle. */
  uint64_t remote = 77;

  /* The path is empty as well, but the missing output is reported first. */
  expect_refusal("directory remote without output",
                 tessoradb_remote_from_directory_v1(text(""), NULL, NULL, &error), &error, 0,
                 "invalid_argument", "remote output is null");
  expect_refusal("directory remote with an empty path",
                 tessoradb_remote_from_directory_v1(text(""), NULL, &remote, &error), &error, 0,
                 "invalid_argument", "remote directory path is empty");
  if (remote != 0) fail_check("directory remote with an empty path", "output not emptied");

  TessoraDbRemoteOptionsV1 options;
  tessoradb_remote_options_init_v1(&options);
  /* The options parser lets 0 through; it is refused when the remote is built, which is why the
     message speaks of bounds and not of the record. */
  options.read_concurrency = 0;
  expect_refusal("directory remote with read concurrency 0",
                 tessoradb_remote_from_directory_v1(text(bucket), &options, &remote, &error),
                 &error, 0, "invalid_argument",
                 "remote concurrency is outside the supported bounds");

  TessoraDbRuntimeBucketAdapterV1 adapter;
  tessoradb_runtime_bucket_adapter_init_v1(&adapter);
  /* No bucket function has been set, yet the refusal names the layout: the version is checked
     before the table is put to use. */
  adapter.version = 2;
  /* Set again because an earlier refusal has already written 0 here, and the check below would
     otherwise prove nothing. */
  remote = 77;
  expect_refusal("storage remote of another version",
                 tessoradb_remote_from_storage_v1(&adapter, NULL, &remote, &error), &error, 0,
                 "invalid_argument", "storage adapter has an incompatible Runtime ABI layout");
  if (remote != 0) fail_check("storage remote of another version", "output not emptied");
  /* One message covers a null adapter and a null output, so it does not tell which of the two was
     missing. */
  expect_refusal("storage remote without adapter",
                 tessoradb_remote_from_storage_v1(NULL, NULL, &remote, &error), &error, 0,
                 "invalid_argument", "storage adapter or remote output is null");
}

/* A status call on a handle that names no live remote, with the message it must get. */
typedef struct HandleRow {
  const char* what;
  uint64_t handle;
  const char* message;
} HandleRow;

/* Answers the released handle. */
static uint64_t remote_lifecycle(const char* bucket) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  uint64_t remote = 0;
  expect_success("directory remote", tessoradb_remote_from_directory_v1(text(bucket), NULL,
                                                                         &remote, &error),
                 &error);
  /* Without a handle the remaining steps would all fail for this one reason, so the function ends
     here. */
  if (remote == 0) {
    fail_check("directory remote", "no handle");
    return 0;
  }

  TessoraDbRemoteStatusV1 status;
  expect_success("status of an open remote",
                 tessoradb_remote_status_v1(remote, &status, sizeof status, &error), &error);
  /* status was never initialised by the test, so the size of 32 has to come from the call itself. */
  if (status.size != 32 || status.closed != 0) fail_check("status of an open remote", "fields");

  TessoraDbCollectionReportV1 report;
  /* The fill tells an untouched record from an emptied one. The next two refusals differ in
     exactly that. */
  memset(&report, 0xAB, sizeof report);
  TessoraDbRetentionPolicyV1 policy;
  tessoradb_retention_policy_init_v1(&policy);
  /* 100 is less than the record's 104 bytes. With the size wrong the call cannot know how much
     room it has, so it must write nothing. */
  expect_refusal("collect into a short report",
                 tessoradb_remote_collect_v1(remote, &policy, &report, 100, &error), &error, 0,
                 "invalid_argument", "collection report output has the wrong structure size");
  if (report.size != 0xABABABABu) fail_check("collect into a short report", "record touched");
  /* Here the size is right and the policy is missing. The report is emptied before the policy is
     checked, which leaves size 104 and zeros from byte 4 on. */
  expect_refusal("collect without a policy",
                 tessoradb_remote_collect_v1(remote, NULL, &report, sizeof report, &error),
                 &error, 0, "invalid_argument", "retention policy is null");
  if (report.size != 104 || !is_zero(&report, 4, sizeof report)) {
    fail_check("collect without a policy", "report not emptied");
  }
  /* Having nothing to collect counts as success, and so does having no abandoned collection to
     recover. */
  expect_success("collect an empty bucket",
                 tessoradb_remote_collect_v1(remote, &policy, &report, sizeof report, &error),
                 &error);
  expect_success("recover on an empty bucket",
                 tessoradb_remote_recover_abandoned_collection_v1(remote, &report, sizeof report,
                                                                  &error),
                 &error);

  /* The refusal leaves the handle usable, as the close that follows shows. */
  expect_refusal("release an open remote", tessoradb_remote_release_v1(remote, &error), &error,
                 0, "invalid_state", "remote must be closed and unborrowed before release");
  expect_success("close", tessoradb_remote_close_v1(remote, &error), &error);
  /* Closing twice is allowed, unlike releasing twice, which is refused further down because the
     handle is gone. */
  expect_success("close again", tessoradb_remote_close_v1(remote, &error), &error);

  /* Filled with garbage again, so that the zeros checked below must have been written by this
     call. */
  memset(&status, 0xAB, sizeof status);
  expect_success("status of a closed remote",
                 tessoradb_remote_status_v1(remote, &status, sizeof status, &error), &error);
  /* A closed remote still answers its status: closed is 1, and the other fields are zero instead
     of repeating figures from when it was open. */
  if (status.size != 32 || status.closed != 1 || status.retained_revisions_known != 0 ||
      status.collection_pending != 0 || status.retained_revisions != 0 ||
      status.retention_failures != 0) {
    fail_check("status of a closed remote", "fields");
  }
  /* Work on a closed remote is refused, although its status is not. The code is remote_closed,
     which a host can tell apart from the invalid_state of a wrong order. */
  expect_refusal("collect on a closed remote",
                 tessoradb_remote_collect_v1(remote, &policy, &report, sizeof report, &error),
                 &error, 0, "remote_closed", "remote is closed");
  expect_refusal("recover on a closed remote",
                 tessoradb_remote_recover_abandoned_collection_v1(remote, &report, sizeof report,
                                                                  &error),
                 &error, 0, "remote_closed", "remote is closed");

  expect_success("release", tessoradb_remote_release_v1(remote, &error), &error);

  /* Handle 0 has a message of its own. A released handle and one that was never given out get the
     same text, so the interface does not say which it was. */
  const HandleRow rows[] = {
      {"status of handle 0", 0, "remote handle must be nonzero"},
      {"status of a released remote", remote, "remote handle is invalid or released"},
      {"status of an unknown handle", UINT64_MAX - 1, "remote handle is invalid or released"},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    /* Refilled for each row, because the refusal before it has already emptied the record. */
    memset(&status, 0xAB, sizeof status);
    expect_refusal(rows[i].what,
                   tessoradb_remote_status_v1(rows[i].handle, &status, sizeof status, &error),
                   &error, 0, "invalid_argument", rows[i].message);
    if (status.size != 32 || !is_zero(&status, 4, sizeof status)) {
      fail_check(rows[i].what, "status not emptied");
    }
  }
  /* The release above removed the handle, so these calls fail with invalid_argument about the
     handle and not with remote_closed. */
  expect_refusal("release a released remote", tessoradb_remote_release_v1(remote, &error),
                 &error, 0, "invalid_argument", "remote handle is invalid or released");
  expect_refusal("close a released remote", tessoradb_remote_close_v1(remote, &error), &error,
                 0, "invalid_argument", "remote handle is invalid or released");
  expect_refusal("release handle 0", tessoradb_remote_release_v1(0, &error), &error, 0,
                 "invalid_argument", "remote handle must be nonzero");
  return remote;
}

/* ---- Borrowers of a remote ------------------------------------------- */

static int path_exists(const char* path) {
  /* True when stat succeeds, for a file and a directory alike. */
  struct stat info;
  return stat(path, &info) == 0;
}

/* A database over a remote keeps it open; snapshots that cannot open leave
   no directory and no borrow behind. */
static void remote_borrowers(const char* bucket, const char* root) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  uint64_t remote = 0;
  expect_success("remote to borrow",
                 tessoradb_remote_from_directory_v1(text(bucket), NULL, &remote, &error), &error);
  char path[300];
  snprintf(path, sizeof path, "%s/synced", root);
  uint64_t database = 0;
  expect_success("open over the remote",
                 tessoradb_open_v1(text(path), remote, NULL, &database, &error), &error);
  /* Without both handles there is no borrow to test. */
  if (remote == 0 || database == 0) return;

  /* The open database is the borrower, so the remote can be neither closed nor released until that
     database is closed. */
  expect_refusal("close a borrowed remote", tessoradb_remote_close_v1(remote, &error), &error, 0,
                 "invalid_state", "remote still has open databases or snapshots");
  expect_refusal("release a borrowed remote", tessoradb_remote_release_v1(remote, &error),
                 &error, 0, "invalid_state",
                 "remote must be closed and unborrowed before release");

  uint8_t revision[32];
  memset(revision, 0, sizeof revision);
  char snapshot_path[300];
  /* A nested path that does not exist yet; it is looked for again after the refusal over the
     closed remote. */
  snprintf(snapshot_path, sizeof snapshot_path, "%s/snapshot/nested", root);
  uint64_t snapshot = 77;
  expect_refusal("snapshot without a revision",
                 tessoradb_open_revision_v1(text(snapshot_path), NULL, remote, NULL, &snapshot,
                                            &error),
                 &error, 0, "invalid_argument", "revision or snapshot output is null");
  /* The revision is given this time, which leaves the empty path as the reason to refuse. */
  expect_refusal("snapshot at an empty path",
                 tessoradb_open_revision_v1(text(""), revision, remote, NULL, &snapshot, &error),
                 &error, 0, "invalid_argument", "snapshot path is empty");
  if (snapshot != 0) fail_check("snapshot at an empty path", "output not emptied");

  /* Closing the database is enough to end its borrow. Its handle is released only at the end, and
     yet the remote's close succeeds next. */
  expect_success("close the database", tessoradb_database_close_v1(database, &error), &error);
  expect_success("close the remote", tessoradb_remote_close_v1(remote, &error), &error);
  /* The remote is closed but not released, so its handle is still known and the code is
     remote_closed, not invalid_argument. */
  expect_refusal("snapshot over a closed remote",
                 tessoradb_open_revision_v1(text(snapshot_path), revision, remote, NULL, &snapshot,
                                            &error),
                 &error, 0, "remote_closed", "remote is closed");
  /* The closed remote has to be noticed before anything is created for the snapshot. */
  if (path_exists(snapshot_path)) fail_check("snapshot over a closed remote", "directory made");
  uint64_t refused = 77;
  expect_refusal("open over a closed remote",
                 tessoradb_open_v1(text(path), remote, NULL, &refused, &error), &error, 0,
                 "remote_closed", "remote is closed");
  if (refused != 0) fail_check("open over a closed remote", "output not emptied");
  /* The handle is still live, but as a remote, so the snapshot lookup must not find it. */
  expect_refusal("a remote handle as a snapshot", tessoradb_snapshot_close_v1(remote, &error),
                 &error, 0, "invalid_argument", "snapshot handle is invalid or released");

  /* Closed, both handles go in either order. */
  expect_success("release the remote first", tessoradb_remote_release_v1(remote, &error), &error);
  expect_success("then the database", tessoradb_database_release_v1(database, &error), &error);
}

/* ---- Databases, connections and transactions -------------------------- */

static void open_refusals(const char* path) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  uint64_t database = 77;
  /* A remote handle of 0 means no remote: these calls, like the open in database_lifecycle,
     concern a purely local database. */
  expect_refusal("open without output", tessoradb_open_v1(text(path), 0, NULL, NULL, &error),
                 &error, 0, "invalid_argument", "database output is null");
  expect_refusal("open an empty path", tessoradb_open_v1(text(""), 0, NULL, &database, &error),
                 &error, 0, "invalid_argument", "database path is empty");
  if (database != 0) fail_check("open an empty path", "output not emptied");
}

/* Expects an open database without a transaction and leaves it so, since each begin here is
   refused. */
static void transaction_refusals(uint64_t database) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  /* 0 and 4 lie on either side of the valid mode 1, and the last is the largest 32-bit value. A
     mode that is not known must be refused, not replaced by a default. */
  const uint32_t bad_modes[] = {0u, 4u, 0xFFFFFFFFu};
  for (size_t i = 0; i < sizeof bad_modes / sizeof bad_modes[0]; ++i) {
    uint64_t transaction = 77;
    expect_refusal("begin with a bad mode",
                   tessoradb_database_transaction_begin_v1(database, bad_modes[i], &transaction,
                                                           &error),
                   &error, 0, "invalid_argument", "transaction mode is invalid");
    if (transaction != 0) fail_check("begin with a bad mode", "output not emptied");
  }
  /* Mode 0 is invalid too, but the missing output is reported first. */
  expect_refusal("begin without output",
                 tessoradb_database_transaction_begin_v1(database, 0u, NULL, &error), &error, 0,
                 "invalid_argument", "transaction output is null");
}

/* Answers 1 for an open transaction and 0 for an ended one. The starting value 77 is neither, so a
   call that wrote nothing fails the caller's comparison. */
static uint32_t transaction_state(uint64_t transaction) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  uint32_t state = 77;
  expect_success("transaction state", tessoradb_transaction_state_v1(transaction, &state, &error),
                 &error);
  return state;
}

/* A database's transaction: it blocks the database's other work, ends
   once, and leaves the database free. */
static void database_transaction(uint64_t database, uint64_t connection) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  uint64_t transaction = 0;
  /* A deferred transaction takes no SQLite lock when it begins, which leaves the write lock free
     for the immediate transaction on the connection below. */
  expect_success("begin on the database",
                 tessoradb_database_transaction_begin_v1(database, TESSORADB_TRANSACTION_DEFERRED_V1,
                                                         &transaction, &error),
                 &error);
  uint64_t second = 77;
  /* The interface allows one open transaction per database and answers at once, without waiting
     for the first to end. */
  expect_refusal("a second begin",
                 tessoradb_database_transaction_begin_v1(database, 1u, &second, &error), &error,
                 0, "invalid_state", "database has an active transaction");
  if (second != 0) fail_check("a second begin", "output not emptied");
  uint64_t late = 77;
  expect_refusal("connect during a transaction",
                 tessoradb_database_connect_v1(database, NULL, &late, &error), &error, 0,
                 "invalid_state", "database has an active transaction");
  expect_refusal("close during a transaction", tessoradb_database_close_v1(database, &error),
                 &error, 0, "invalid_state", "database has an active transaction");

  /* A connection opened before may run its own transaction meanwhile. */
  uint64_t beside = 0;
  expect_success("begin on a connection beside it",
                 tessoradb_connection_transaction_begin_v1(connection,
                                                           TESSORADB_TRANSACTION_IMMEDIATE_V1,
                                                           &beside, &error),
                 &error);
  expect_success("roll the connection's back", tessoradb_transaction_rollback_v1(beside, &error),
                 &error);
  /* Repeating the ending that took place succeeds. Asking for the other one is refused, as the
     host would otherwise believe that its work had been committed. */
  expect_success("roll it back again", tessoradb_transaction_rollback_v1(beside, &error), &error);
  expect_refusal("commit after rollback", tessoradb_transaction_commit_v1(beside, &error), &error,
                 0, "invalid_state", "transaction has already ended without a successful commit");
  expect_success("release the rolled back", tessoradb_transaction_release_v1(beside, &error),
                 &error);

  /* The rollback on the connection must not have ended the database's own transaction. */
  if (transaction_state(transaction) != 1) fail_check("state of an open transaction", "not 1");
  expect_success("commit", tessoradb_transaction_commit_v1(transaction, &error), &error);
  expect_success("commit again", tessoradb_transaction_commit_v1(transaction, &error), &error);
  /* The mirror case: the work is already committed, so a rollback must not be reported as done. */
  expect_refusal("rollback after commit", tessoradb_transaction_rollback_v1(transaction, &error),
                 &error, 0, "invalid_state", "transaction was already committed");
  /* The state is 0 before the handle is released, so an ended transaction can still be asked
     about. */
  if (transaction_state(transaction) != 0) fail_check("state after commit", "not 0");
  expect_success("release the committed", tessoradb_transaction_release_v1(transaction, &error),
                 &error);
  /* With the handle gone the code is invalid_argument, where the ended but unreleased transaction
     gave invalid_state. */
  expect_refusal("commit a released transaction",
                 tessoradb_transaction_commit_v1(transaction, &error), &error, 0,
                 "invalid_argument", "transaction handle is invalid or released");
  uint32_t state = 77;
  expect_refusal("state of a released transaction",
                 tessoradb_transaction_state_v1(transaction, &state, &error), &error, 0,
                 "invalid_argument", "transaction handle is invalid or released");
  if (state != 0) fail_check("state of a released transaction", "output not emptied");
  /* The handle is dead as well, but the null output is reported first. */
  expect_refusal("state without output", tessoradb_transaction_state_v1(transaction, NULL, &error),
                 &error, 0, "invalid_argument", "transaction state output is null");

  /* Releasing an open transaction rolls it back and frees the owner. */
  uint64_t abandoned = 0;
  expect_success("begin to abandon",
                 tessoradb_database_transaction_begin_v1(database, TESSORADB_TRANSACTION_EXCLUSIVE_V1,
                                                         &abandoned, &error),
                 &error);
  expect_success("release an open transaction",
                 tessoradb_transaction_release_v1(abandoned, &error), &error);
  uint64_t again = 0;
  /* Succeeds only if the release really freed the database, since a begin beside an open
     transaction is refused. */
  expect_success("begin after the release",
                 tessoradb_database_transaction_begin_v1(database, 1u, &again, &error), &error);
  /* With a reused number, a host still holding the old handle would reach the new transaction by
     mistake. */
  if (again == abandoned) fail_check("begin after the release", "handle reused");
  expect_success("rollback", tessoradb_transaction_rollback_v1(again, &error), &error);
  expect_success("release", tessoradb_transaction_release_v1(again, &error), &error);
}

/* Needs an open connection without a transaction and leaves it that way, so that
   database_lifecycle can go on to close it. */
static void connection_status_and_checkpoint(uint64_t connection) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  TessoraDbConnectionStatusV1 status;
  memset(&status, 0xAB, sizeof status);
  expect_success("status of an open connection",
                 tessoradb_connection_status_v1(connection, &status, sizeof status, &error),
                 &error);
  /* The 328-byte record holds two nested ones of 112 and 192 bytes, each with its own size and
     version. Whether checkpoint or prefetch figures are there is left open; the flag in the outer
     record must just agree with the one in the nested record. */
  if (status.size != 328 || status.closed != 0 || status.in_transaction != 0 ||
      status.reserved != 0 || status.checkpoint.size != 112 || status.checkpoint.version != 1 ||
      status.prefetch.size != 192 || status.prefetch.version != 1 ||
      status.checkpoint.available != status.checkpoint_status_present ||
      status.prefetch.present != status.prefetch_status_present) {
    fail_check("status of an open connection", "fields");
  }

  TessoraDbCheckpointResultV1 result;
  memset(&result, 0xAB, sizeof result);
  /* 15 is one byte short of the 16-byte record, and as with the collection report nothing may then
     be written. */
  expect_refusal("checkpoint into a short record",
                 tessoradb_connection_checkpoint_v1(connection, &result, 15, &error), &error, 0,
                 "invalid_argument", "checkpoint result output has the wrong structure size");
  if (result.size != 0xABABABABu) fail_check("checkpoint into a short record", "record touched");
  expect_success("checkpoint",
                 tessoradb_connection_checkpoint_v1(connection, &result, sizeof result, &error),
                 &error);
  if (result.size != 16 || result.reserved != 0) fail_check("checkpoint", "fields");

  uint64_t transaction = 0;
  expect_success("begin on the connection",
                 tessoradb_connection_transaction_begin_v1(connection, 1u, &transaction, &error),
                 &error);
  /* Neither a checkpoint nor a close ends the transaction on the host's behalf. Both are refused,
     and the transaction stays open. */
  expect_refusal("checkpoint during a transaction",
                 tessoradb_connection_checkpoint_v1(connection, &result, sizeof result, &error),
                 &error, 0, "invalid_state", "connection has an active transaction");
  expect_refusal("close a connection during a transaction",
                 tessoradb_connection_close_v1(connection, &error), &error, 0, "invalid_state",
                 "connection has an active transaction");
  /* Released without a commit or rollback, which is enough to end it and free the connection for
     the later close. */
  expect_success("release it", tessoradb_transaction_release_v1(transaction, &error), &error);
}

/* Opens one database with one connection and lends them to the helpers first, because those need
   both open and idle. After that it tries the wrong orders, then closes and releases both. */
static void database_lifecycle(const char* path) {
  TessoraDbErrorV1 error;
  tessoradb_error_init_v1(&error);
  uint64_t database = 0;
  expect_success("open", tessoradb_open_v1(text(path), 0, NULL, &database, &error), &error);
  uint64_t connection = 0;
  expect_success("connect", tessoradb_database_connect_v1(database, NULL, &connection, &error),
                 &error);
  /* The helpers and the checks after them need both handles. */
  if (database == 0 || connection == 0) return;

  transaction_refusals(database);
  database_transaction(database, connection);
  connection_status_and_checkpoint(connection);

  /* Every wrong order first. */
  expect_refusal("release an open connection", tessoradb_connection_release_v1(connection, &error),
                 &error, 0, "invalid_state", "connection must be closed before release");
  /* A connection holds its database open just as a database holds its remote. */
  expect_refusal("close a database with a connection",
                 tessoradb_database_close_v1(database, &error), &error, 0, "invalid_state",
                 "database still has open connections");
  expect_refusal("release an open database", tessoradb_database_release_v1(database, &error),
                 &error, 0, "invalid_state",
                 "database must be closed and unborrowed before release");

  /* Handles of another kind are unknown to each registry. */
  expect_refusal("a connection handle as a database",
                 tessoradb_database_close_v1(connection, &error), &error, 0,
                 "invalid_argument", "database handle is invalid or released");
  expect_refusal("a database handle as a connection",
                 tessoradb_connection_close_v1(database, &error), &error, 0, "invalid_argument",
                 "connection handle is invalid or released");
  expect_refusal("a connection handle as a transaction",
                 tessoradb_transaction_commit_v1(connection, &error), &error, 0,
                 "invalid_argument", "transaction handle is invalid or released");

  expect_success("close the connection", tessoradb_connection_close_v1(connection, &error),
                 &error);
  expect_success("close it again", tessoradb_connection_close_v1(connection, &error), &error);
  TessoraDbConnectionStatusV1 status;
  expect_success("status of a closed connection",
                 tessoradb_connection_status_v1(connection, &status, sizeof status, &error),
                 &error);
  /* The nested records keep their sizes of 112 and 192 even with nothing to report. After the
     first 8 bytes of each, everything up to its end must be zero. */
  if (status.closed != 1 || status.in_transaction != 0 || status.checkpoint_status_present != 0 ||
      status.prefetch_status_present != 0 || status.checkpoint.size != 112 ||
      status.prefetch.size != 192 || !is_zero(&status.checkpoint, 8, 112) ||
      !is_zero(&status.prefetch, 8, 192)) {
    fail_check("status of a closed connection", "fields");
  }
  TessoraDbCheckpointResultV1 result;
  /* A closed connection has its own code, connection_closed, for as long as its handle is not
     released. */
  expect_refusal("checkpoint a closed connection",
                 tessoradb_connection_checkpoint_v1(connection, &result, sizeof result, &error),
                 &error, 0, "connection_closed", "connection is closed");
  uint64_t transaction = 77;
  expect_refusal("begin on a closed connection",
                 tessoradb_connection_transaction_begin_v1(connection, 1u, &transaction, &error),
                 &error, 0, "connection_closed", "connection is closed");

  /* The clean order: the database closes once its connection has, and
     both handles go in either order. */
  expect_success("close the database", tessoradb_database_close_v1(database, &error), &error);
  expect_success("close the database again", tessoradb_database_close_v1(database, &error),
                 &error);
  uint64_t late = 77;
  /* The handle is closed but still known, so the answer is database_closed and not an invalid
     handle. */
  expect_refusal("connect a closed database",
                 tessoradb_database_connect_v1(database, NULL, &late, &error), &error, 0,
                 "database_closed", "database is closed");
  expect_success("release the database", tessoradb_database_release_v1(database, &error), &error);
  expect_success("release the connection", tessoradb_connection_release_v1(connection, &error),
                 &error);
  expect_refusal("release the connection again",
                 tessoradb_connection_release_v1(connection, &error), &error, 0,
                 "invalid_argument", "connection handle is invalid or released");
  expect_refusal("release the database again", tessoradb_database_release_v1(database, &error),
                 &error, 0, "invalid_argument", "database handle is invalid or released");
}

/* Runs the groups in a new temporary directory and removes it at the end. The exit status is 0
   only if no check failed, which is how whoever runs the program learns the outcome. */
int main(void) {
  /* mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
     pointer to a literal. */
  char root[] = "/tmp/tessoradb-owners-XXXXXX";
  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }


  char bucket[256];
  snprintf(bucket, sizeof bucket, "%s/bucket", root);
  /* The remotes are given an existing, empty directory. The database path is only a name, left for
     tessoradb_open_v1 to create. */
  mkdir(bucket, 0700);
  remote_constructor_refusals(bucket);
  remote_lifecycle(bucket);
  /* Makes a second remote on the same directory, so remote_lifecycle has to leave the bucket
     usable after its close and release. */
  remote_borrowers(bucket, root);

  char database[256];
  snprintf(database, sizeof database, "%s/database", root);
  /* The refused opens use nothing at this path, and database_lifecycle then opens it for the first
     time. */
  open_refusals(database);
  database_lifecycle(database);

  char command[300];
  snprintf(command, sizeof command, "rm -rf '%s'", root);
  /* A failed removal is reported but not counted, as it says nothing about the interface. */
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", root);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("owners: all checks passed\n");
  return 0;
}
