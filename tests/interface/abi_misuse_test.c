/* Misuse of every handle family a host holds, through the library alone:
   exchanges, sessions, connections, the three sync tokens (prepared syncs,
   outcomes, prepared rebases), sync operations and automatic-sync drivers.
   Each family meets a zero handle, a handle never given or of another
   kind, a released one, null and wrongly sized outputs, the wrong order of
   close and release, and calls a host makes from inside its own callbacks.
   Every row must answer code 18 with its text, also without an error
   record, and leave the live handles it names usable: the program ends by
   using and releasing each of them in order. */
#define _XOPEN_SOURCE 700

#include <stdatomic.h>
#include <time.h>

#include "c_host_checks.h"

/* The largest uint64_t, given to every prepare-sync and start-sync call in this program. */
#define ALL_COMMITS UINT64_MAX

/* One record shared by setup, the host-side checks and the teardown; main initialises it once
   before the first call. The rows write to the record they are handed instead, and the callbacks
   keep records of their own, because a driver's observer runs on another thread and would race
   with the host over this one. */
static TessoraDbRuntimeErrorV1 error;

/* ---- The handles the rows name ------------------------------------------ */

static uint64_t exchange;          /* over a bucket directory */
/* Kept closed but unreleased so that the library still knows the handle: it must answer "is
   closed" here, where the released one next to it gets "is invalid or released". */
static uint64_t closed_exchange;   /* closed, not released */
static uint64_t released_exchange; /* closed and released */

static uint64_t writer;           /* has published and holds pending commits */
static uint64_t reader;           /* fresh, holds a prepared resync */
static uint64_t closed_session;   /* closed, not released */
static uint64_t released_session; /* closed and released */

static uint64_t connection;          /* of the writer */
static uint64_t closed_connection;   /* closed, not released */
static uint64_t released_connection; /* closed and released */

/* publish() has already executed this one over the exchange; what is left undone until the end of
   the program is applying its outcome. The token stays live so that rows can pass it to the wrong
   session or the wrong call. */
static uint64_t prepared;          /* the writer's, not yet published */
static uint64_t released_prepared; /* published, then released */
static uint64_t outcome;           /* a publication of the writer's, not applied */
static uint64_t released_outcome;  /* applied, then released */
static uint64_t rebase;            /* the reader's prepared resync */
static uint64_t released_rebase;   /* an earlier one, released */

static uint64_t operation;          /* the reader's, awaiting its exchange */
static uint64_t released_operation; /* released */

/* While this session is attached, the exchange can be neither closed nor released, which both a
   row and the teardown check. */
static uint64_t follower; /* sparse, following the head: a driver's session */
static uint64_t driver;   /* running over the follower */
static uint64_t released_driver;

/* Opens a session on the directory that new_root supplies, with the name as client id, counted
   without its NUL. The handle starts at 0, so an open that fails without writing one yields 0 and
   not an indeterminate value. */
static uint64_t open_local(const char* name) {
  char root[300];
  TessoraDbRuntimeOpenOptionsV1 options = open_options(new_root(root, sizeof(root)));
  uint64_t session = 0;
  options.client_id_data = name;
  options.client_id_length = strlen(name);
  expect_ok("open session", tessoradb_runtime_session_open_v1(&options, &session, &error), &error);
  return session;
}

/* Called once for each of the three exchange handles, so the closed and released ones are separate
   exchanges and closing them does not touch the one in use. The path is passed as a view of the
   local buffer, counted without its NUL. */
static uint64_t open_bucket_exchange(void) {
  char root[300];
  TessoraDbRuntimeExchangeOptionsV1 options;
  TessoraDbRuntimeBytesV1 view;
  uint64_t handle = 0;
  new_root(root, sizeof(root));
  tessoradb_runtime_exchange_options_init_v1(&options);
  view.data = (const uint8_t*)root;
  view.length = strlen(root);
  expect_ok("open exchange",
            tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &handle, &error),
            &error);
  return handle;
}

/* Returns the code without judging it, so that the same helper serves setup, which expects
   success, and rows, which expect a refusal. The error record is the caller's choice, as rows and
   callbacks must not write to the shared one. */
static int32_t run_sql(uint64_t session, const char* sql, TessoraDbRuntimeErrorV1* out_error) {
  TessoraDbRuntimeBytesV1 text;
  TessoraDbRuntimeBytesV1 none = {NULL, 0};
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  int32_t code;
  text.data = (const uint8_t*)sql;
  text.length = strlen(sql);
  code = tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, out_error);
  /* Runs after a refusal too: rows started as all zeros, so if nothing was written this passes
     token 0. The release gets no error record and its result is dropped, leaving the code and text
     of the execute call as the answer. */
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);
  return code;
}

/* The statement doubles as the name of the check, so a failure report shows which SQL was refused. */
static void execute(uint64_t session, const char* sql) {
  expect_ok(sql, run_sql(session, sql, &error), &error);
}

/* Publishes the writer's pending commits; the prepared and outcome tokens. */
static void publish(uint64_t* prepared_out, uint64_t* outcome_out) {
  TessoraDbRuntimeSyncOutcomeV1 record;
  tessoradb_runtime_sync_outcome_init_v1(&record);
  /* This is the only place that prepares syncs successfully, and always for the writer. Both
     tokens go to the caller, who has to release each of them separately. */
  expect_ok("prepare",
            tessoradb_runtime_session_prepare_sync_v1(writer, ALL_COMMITS, prepared_out, &error),
            &error);
  expect_ok("execute",
            tessoradb_runtime_exchange_execute_v1(exchange, *prepared_out, &record, sizeof(record),
                                                  &error),
            &error);
  /* A return code of success is not enough, since the kind of the outcome is reported in the
     record. Later steps rely on kind 1: the outcome has to be applicable, and one row needs a
     publication to show that a rebase cannot be prepared from it. */
  if (record.kind != 1) fail_check("publication", "not published");
  *outcome_out = record.outcome;
}

/* Opens a sparse session attached to the shared exchange and gives it its sync policy before any
   driver is started on it. Each session made here has to be closed before that exchange can be, so
   a caller that wants a temporary one must close and release it itself. */
static uint64_t follow_the_head(void) {
  char root[300];
  TessoraDbRuntimeOpenOptionsV1 options = open_options(new_root(root, sizeof(root)));
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  TessoraDbRuntimeSparseOptionsV1 sparse;
  TessoraDbRuntimeSyncPolicyV1 policy;
  uint64_t session = 0;
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  tessoradb_runtime_sparse_options_init_v1(&sparse);
  tessoradb_runtime_sync_policy_init_v1(&policy); /* automatic, default timers */
  expect_ok("sparse open",
            tessoradb_runtime_session_open_sparse_v1(&options, &attachment, &sparse, exchange,
                                                     &session, &error),
            &error);
  expect_ok("policy", tessoradb_runtime_session_set_sync_policy_v1(session, &policy, &error),
            &error);
  return session;
}

/* Builds the fixtures in order of dependence: exchanges, sessions, connections, then tokens,
   operations and drivers. The released_* variables deliberately keep their old numbers after the
   release, because the rows need a handle that was once valid. The results are shared by all rows,
   so a change here can alter what many of them meet. */
static void make_handles(void) {
  uint32_t applied = 0;
  exchange = open_bucket_exchange();
  closed_exchange = open_bucket_exchange();
  released_exchange = open_bucket_exchange();
  /* Closing comes before releasing in each family that has both steps; the first handle stops
     after the close and the second goes through both, which gives the two states the rows tell
     apart. */
  expect_ok("close", tessoradb_runtime_exchange_close_v1(closed_exchange, &error), &error);
  expect_ok("close", tessoradb_runtime_exchange_close_v1(released_exchange, &error), &error);
  expect_ok("release", tessoradb_runtime_exchange_release_v1(released_exchange, &error), &error);

  writer = open_local("writer");
  reader = open_local("reader");
  closed_session = open_local("closed");
  released_session = open_local("released");
  expect_ok("close", tessoradb_runtime_session_close_v1(closed_session, &error), &error);
  expect_ok("close", tessoradb_runtime_session_close_v1(released_session, &error), &error);
  expect_ok("release", tessoradb_runtime_session_release_v1(released_session, &error), &error);

  {
    /* Three connections of the same writer are opened with the same attachment: one stays open,
       one is only closed, one is closed and released. The closed one still counts as registered
       with the writer, so it must be released before the writer can be. */
    TessoraDbRuntimeAttachmentOptionsV1 attachment;
    tessoradb_runtime_attachment_options_init_v1(&attachment);
    expect_ok("connect",
              tessoradb_runtime_session_connect_v1(writer, &attachment, NULL, &connection, &error),
              &error);
    expect_ok(
        "connect",
        tessoradb_runtime_session_connect_v1(writer, &attachment, NULL, &closed_connection, &error),
        &error);
    expect_ok("connect",
              tessoradb_runtime_session_connect_v1(writer, &attachment, NULL, &released_connection,
                                                   &error),
              &error);
  }
  expect_ok("close", tessoradb_runtime_connection_close_v1(closed_connection, &error), &error);
  expect_ok("close", tessoradb_runtime_connection_close_v1(released_connection, &error), &error);
  expect_ok("release", tessoradb_runtime_connection_release_v1(released_connection, &error),
            &error);

  /* The first publication is applied and both its tokens given back; the
     second stays prepared, published and unapplied. */
  execute(writer, "CREATE TABLE t(x)");
  /* Released only after the apply below has used the outcome. This gives rows two tokens that went
     through their full normal life, and not ones abandoned halfway. */
  publish(&released_prepared, &released_outcome);
  expect_ok("apply",
            tessoradb_runtime_session_apply_sync_v1(writer, released_outcome, &applied, &error),
            &error);
  expect_ok("release", tessoradb_runtime_prepared_release_v1(released_prepared, &error), &error);
  expect_ok("release", tessoradb_runtime_outcome_release_v1(released_outcome, &error), &error);
  /* Gives the writer a new commit to publish, now that the first publication has been applied.
     Without it the second publish() would have no new work to turn into an outcome of kind 1. */
  execute(writer, "INSERT INTO t VALUES (1)");
  publish(&prepared, &outcome);

  /* Prepared and released at once without being applied, which leaves a stale token for the rows.
     The second call must then succeed on the same reader, so an abandoned resync may not block the
     next one. */
  expect_ok("resync",
            tessoradb_runtime_session_prepare_resync_v1(reader, exchange, &released_rebase, &error),
            &error);
  expect_ok("release", tessoradb_runtime_rebase_release_v1(released_rebase, &error), &error);
  expect_ok("resync",
            tessoradb_runtime_session_prepare_resync_v1(reader, exchange, &rebase, &error), &error);

  /* The same pattern for operations: the first is released before any exchange has taken place,
     and the reader must still be able to start a second, which stays waiting until the teardown
     runs it. */
  expect_ok(
      "start sync",
      tessoradb_runtime_session_start_sync_v1(reader, ALL_COMMITS, &released_operation, &error),
      &error);
  expect_ok("release", tessoradb_runtime_sync_operation_release_v1(released_operation, &error),
            &error);
  expect_ok("start sync",
            tessoradb_runtime_session_start_sync_v1(reader, ALL_COMMITS, &operation, &error),
            &error);

  follower = follow_the_head();
  /* The first driver is stopped before its release because a running one may not be released. It
     must be gone entirely before the second start, since a session accepts one driver at a time
     and both are started over the same follower. */
  expect_ok("driver", tessoradb_auto_sync_driver_start_v1(follower, &released_driver, &error),
            &error);
  expect_ok("stop", tessoradb_auto_sync_driver_stop_v1(released_driver, &error), &error);
  expect_ok("release", tessoradb_auto_sync_driver_release_v1(released_driver, &error), &error);
  expect_ok("driver", tessoradb_auto_sync_driver_start_v1(follower, &driver, &error), &error);
}

/* ---- Rows ------------------------------------------------------------- */

/* Exchanges. */
static int32_t exchange_zero(TessoraDbRuntimeErrorV1* e) {
  /* This call takes nothing but the handle and the record, so the handle is the only thing that
     can be refused. The three rows that use it differ only in the number they pass. */
  return tessoradb_runtime_exchange_ensure_current_v1(0, e);
}
static int32_t exchange_of_a_session(TessoraDbRuntimeErrorV1* e) {
  /* The writer is live and nonzero, so only its family is wrong. The row requires that a live
     session's number is not accepted as an exchange, which would let a mixed-up handle act on an
     unrelated object. */
  return tessoradb_runtime_exchange_ensure_current_v1(writer, e);
}
static int32_t exchange_released(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_runtime_exchange_ensure_current_v1(released_exchange, e);
}
static int32_t exchange_released_twice(TessoraDbRuntimeErrorV1* e) {
  /* The first release took place in make_handles; this second one must be refused as for an
     unknown handle and may not be treated as a harmless repeat. */
  return tessoradb_runtime_exchange_release_v1(released_exchange, e);
}
static int32_t exchange_closed_execute(TessoraDbRuntimeErrorV1* e) {
  TessoraDbRuntimeSyncOutcomeV1 record;
  tessoradb_runtime_sync_outcome_init_v1(&record);
  /* The prepared token is live and the record has its full size, so the closed exchange is the
     only fault in the call. */
  return tessoradb_runtime_exchange_execute_v1(closed_exchange, prepared, &record, sizeof(record),
                                               e);
}
static int32_t exchange_release_with_a_follower(TessoraDbRuntimeErrorV1* e) {
  /* The exchange is also still open at this point, yet the expected text names the attached
     session. That fixes which of the two reasons the library reports. */
  return tessoradb_runtime_exchange_release_v1(exchange, e);
}
static int32_t exchange_null_revision(TessoraDbRuntimeErrorV1* e) {
  uint32_t present = 0;
  /* The present flag is a valid output here, so the refusal can only concern the null revision. */
  return tessoradb_runtime_exchange_current_revision_v1(exchange, NULL, &present, e);
}
static int32_t exchange_status_short(TessoraDbRuntimeErrorV1* e) {
  TessoraDbRuntimeExchangeStatusV1 status;
  tessoradb_runtime_exchange_status_init_v1(&status);
  /* Only the stated size is short; the record itself is whole. A library that wrongly wrote the
     full structure would fail the row without overrunning the stack. */
  return tessoradb_runtime_exchange_status_v1(exchange, &status, sizeof(status) - 8, e);
}
static int32_t exchange_null_status(TessoraDbRuntimeErrorV1* e) {
  /* With no record to take sizeof from, the size is written out as a number, so the null pointer
     and not a zero size is what gets refused. */
  return tessoradb_runtime_exchange_status_v1(exchange, NULL, 136, e);
}

/* Sessions. */
static int32_t session_zero(TessoraDbRuntimeErrorV1* e) {
  uint64_t out = 0;
  return tessoradb_runtime_session_prepare_sync_v1(0, ALL_COMMITS, &out, e);
}
static int32_t session_of_an_exchange(TessoraDbRuntimeErrorV1* e) {
  /* Passing the exchange through run_sql tests the reverse of the session handle given as an
     exchange: neither family may accept the other's numbers. */
  return run_sql(exchange, "SELECT 1", e);
}
static int32_t session_of_a_connection(TessoraDbRuntimeErrorV1* e) {
  return run_sql(connection, "SELECT 1", e);
}
static int32_t session_closed_execute(TessoraDbRuntimeErrorV1* e) {
  return run_sql(closed_session, "SELECT 1", e);
}
static int32_t session_released_execute(TessoraDbRuntimeErrorV1* e) {
  return run_sql(released_session, "SELECT 1", e);
}
static int32_t session_released_twice(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_runtime_session_release_v1(released_session, e);
}
static int32_t session_null_prepared(TessoraDbRuntimeErrorV1* e) {
  /* Has to be refused before anything is prepared, because a token that cannot be handed back
     could never be released. */
  return tessoradb_runtime_session_prepare_sync_v1(writer, ALL_COMMITS, NULL, e);
}
static int32_t session_branch_status_short(TessoraDbRuntimeErrorV1* e) {
  TessoraDbRuntimeBranchStatusV1 status;
  tessoradb_runtime_branch_status_init_v1(&status);
  return tessoradb_runtime_session_branch_status_v1(writer, &status, sizeof(status) - 8, e);
}
static int32_t session_null_operation(TessoraDbRuntimeErrorV1* e) {
  /* As with a null prepared output, an operation started here would have no handle to release it
     by, so the output has to be checked first. */
  return tessoradb_runtime_session_start_sync_v1(writer, ALL_COMMITS, NULL, e);
}
static int32_t session_release_with_a_driver(TessoraDbRuntimeErrorV1* e) {
  /* The follower is open and has a running driver; the expected text names the open state, the
     first thing a host has to put right. */
  return tessoradb_runtime_session_release_v1(follower, e);
}

/* Connections. */
static int32_t connection_run(uint64_t handle, TessoraDbRuntimeErrorV1* e) {
  /* The length is written by hand: "SELECT 1" is six letters, a space and a digit, 8 bytes without
     the NUL. Changing the text means changing the number. */
  TessoraDbRuntimeBytesV1 text = {(const uint8_t*)"SELECT 1", 8};
  TessoraDbRuntimeBytesV1 none = {NULL, 0};
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  int32_t code = tessoradb_runtime_connection_execute_v1(handle, &text, &none, &rows, e);
  /* As in run_sql, a refused call leaves the zeroed buffer, and this release reports nowhere, so
     the caller sees only the result of the execute. */
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);
  return code;
}
static int32_t connection_zero(TessoraDbRuntimeErrorV1* e) {
  return connection_run(0, e);
}
static int32_t connection_of_a_session(TessoraDbRuntimeErrorV1* e) {
  return connection_run(writer, e);
}
static int32_t connection_closed(TessoraDbRuntimeErrorV1* e) {
  return connection_run(closed_connection, e);
}
static int32_t connection_released(TessoraDbRuntimeErrorV1* e) {
  return connection_run(released_connection, e);
}
static int32_t connection_released_twice(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_runtime_connection_release_v1(released_connection, e);
}
static int32_t connection_release_while_open(TessoraDbRuntimeErrorV1* e) {
  /* The refusal may not close the connection as a side effect: the teardown runs SQL on this same
     handle afterwards. */
  return tessoradb_runtime_connection_release_v1(connection, e);
}
static int32_t connection_null_state(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_runtime_connection_transaction_state_v1(connection, NULL, e);
}

/* Prepared syncs. */
static int32_t execute_prepared(uint64_t token, TessoraDbRuntimeErrorV1* e) {
  /* Supplies a live exchange and a full-size record, so that in the rows built on it the token is
     the only faulty argument. */
  TessoraDbRuntimeSyncOutcomeV1 record;
  tessoradb_runtime_sync_outcome_init_v1(&record);
  return tessoradb_runtime_exchange_execute_v1(exchange, token, &record, sizeof(record), e);
}
static int32_t prepared_zero(TessoraDbRuntimeErrorV1* e) {
  return execute_prepared(0, e);
}
static int32_t prepared_released(TessoraDbRuntimeErrorV1* e) {
  return execute_prepared(released_prepared, e);
}
static int32_t prepared_of_an_outcome(TessoraDbRuntimeErrorV1* e) {
  /* The outcome came from the same publication as the live prepared token, so the two are as
     closely related as tokens get and must still not be interchangeable. */
  return execute_prepared(outcome, e);
}
static int32_t prepared_released_twice(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_runtime_prepared_release_v1(released_prepared, e);
}
static int32_t prepared_null_record(TessoraDbRuntimeErrorV1* e) {
  /* 216 is the size the library accepts for this record, as the next function shows by passing 215
     as one byte short. The null pointer is therefore the only fault. */
  return tessoradb_runtime_exchange_execute_v1(exchange, prepared, NULL, 216, e);
}
static int32_t prepared_short_record(TessoraDbRuntimeErrorV1* e) {
  TessoraDbRuntimeSyncOutcomeV1 record;
  tessoradb_runtime_sync_outcome_init_v1(&record);
  /* The stated size is one below the accepted 216 while the record behind it is whole, which shows
     that the size must match exactly and not just roughly. */
  return tessoradb_runtime_exchange_execute_v1(exchange, prepared, &record, 215, e);
}
static int32_t prepared_of_another_session(TessoraDbRuntimeErrorV1* e) {
  uint64_t out = 0;
  /* Both tokens are the writer's and the outcome is a publication, which cannot be rebased either.
     The expected text is about the owner of the prepared sync, so that check must come before the
     one on the kind of outcome. */
  return tessoradb_runtime_session_prepare_rebase_v1(reader, exchange, prepared, outcome, &out, e);
}

/* Sync outcomes. */
static int32_t apply_outcome(uint64_t session, uint64_t token, TessoraDbRuntimeErrorV1* e) {
  /* The flag is needed only to make the call well formed. Rows are judged by code and text, so its
     value is dropped. */
  uint32_t applied = 0;
  return tessoradb_runtime_session_apply_sync_v1(session, token, &applied, e);
}
static int32_t outcome_zero(TessoraDbRuntimeErrorV1* e) {
  return apply_outcome(writer, 0, e);
}
static int32_t outcome_released(TessoraDbRuntimeErrorV1* e) {
  return apply_outcome(writer, released_outcome, e);
}
static int32_t outcome_of_a_prepared(TessoraDbRuntimeErrorV1* e) {
  return apply_outcome(writer, prepared, e);
}
static int32_t outcome_of_another_session(TessoraDbRuntimeErrorV1* e) {
  /* Ownership must be checked before the outcome is used up: the writer applies this same token in
     the teardown and has to find it unapplied. */
  return apply_outcome(reader, outcome, e);
}
static int32_t outcome_released_twice(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_runtime_outcome_release_v1(released_outcome, e);
}
static int32_t outcome_null_applied(TessoraDbRuntimeErrorV1* e) {
  /* If the library applied the outcome first and noticed the null flag afterwards, this row could
     still show the right text, but the teardown, which expects an applied flag of 1, would catch
     it. */
  return tessoradb_runtime_session_apply_sync_v1(writer, outcome, NULL, e);
}
static int32_t outcome_published_to_rebase(TessoraDbRuntimeErrorV1* e) {
  uint64_t out = 0;
  /* Session, prepared sync and outcome all belong together here, in contrast to the call made with
     the reader. What is left to refuse is the kind: publish() made sure that this outcome is a
     publication and not a conflict. */
  return tessoradb_runtime_session_prepare_rebase_v1(writer, exchange, prepared, outcome, &out, e);
}

/* Prepared rebases. */
static int32_t apply_prepared_rebase(uint64_t session, uint64_t token, uint32_t size,
                                     TessoraDbRuntimeErrorV1* e) {
  /* The record is always whole and the size comes from the caller, so a row can claim a short
     output without handing over a short buffer. The accepted size is 104; the row for a short
     result passes 103. */
  TessoraDbRuntimeRebaseResultV1 result;
  tessoradb_runtime_rebase_result_init_v1(&result);
  return tessoradb_runtime_session_apply_rebase_v1(session, token, &result, size, e);
}
static int32_t rebase_zero(TessoraDbRuntimeErrorV1* e) {
  return apply_prepared_rebase(reader, 0, 104, e);
}
static int32_t rebase_released(TessoraDbRuntimeErrorV1* e) {
  return apply_prepared_rebase(reader, released_rebase, 104, e);
}
static int32_t rebase_of_an_operation(TessoraDbRuntimeErrorV1* e) {
  /* The operation belongs to the same reader, so the owner is right and only the kind of handle is
     wrong. */
  return apply_prepared_rebase(reader, operation, 104, e);
}
static int32_t rebase_of_another_session(TessoraDbRuntimeErrorV1* e) {
  /* The mirror image of the outcome passed to the wrong session: the writer tries the reader's
     rebase, which must remain usable because the teardown applies it. */
  return apply_prepared_rebase(writer, rebase, 104, e);
}
static int32_t rebase_short_result(TessoraDbRuntimeErrorV1* e) {
  return apply_prepared_rebase(reader, rebase, 103, e);
}
static int32_t rebase_released_twice(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_runtime_rebase_release_v1(released_rebase, e);
}
static int32_t rebase_null_output(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_runtime_session_prepare_resync_v1(reader, exchange, NULL, e);
}

/* Sync operations. */
static int32_t poll_operation(uint64_t handle, TessoraDbRuntimeErrorV1* e) {
  /* Polls with a full-size status so that only the handle varies. The rows for a null and a short
     status call the library directly instead. */
  TessoraDbRuntimeSyncOperationStatusV1 status;
  tessoradb_runtime_sync_operation_status_init_v1(&status);
  return tessoradb_runtime_sync_operation_poll_v1(handle, &status, sizeof(status), e);
}
static int32_t operation_zero(TessoraDbRuntimeErrorV1* e) {
  return poll_operation(0, e);
}
static int32_t operation_released(TessoraDbRuntimeErrorV1* e) {
  return poll_operation(released_operation, e);
}
static int32_t operation_of_a_rebase(TessoraDbRuntimeErrorV1* e) {
  return poll_operation(rebase, e);
}
static int32_t operation_released_twice(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_runtime_sync_operation_release_v1(released_operation, e);
}
static int32_t operation_null_status(TessoraDbRuntimeErrorV1* e) {
  /* 32 is the accepted size, as the next function passes 31 as one byte short; only the pointer is
     wrong. */
  return tessoradb_runtime_sync_operation_poll_v1(operation, NULL, 32, e);
}
static int32_t operation_short_status(TessoraDbRuntimeErrorV1* e) {
  TessoraDbRuntimeSyncOperationStatusV1 status;
  tessoradb_runtime_sync_operation_status_init_v1(&status);
  return tessoradb_runtime_sync_operation_poll_v1(operation, &status, 31, e);
}
static int32_t operation_closed_exchange(TessoraDbRuntimeErrorV1* e) {
  TessoraDbRuntimeSyncOutcomeV1 record;
  tessoradb_runtime_sync_outcome_init_v1(&record);
  /* The refusal has to leave the operation waiting, since the teardown exchanges the same handle
     over the live exchange and expects that to succeed. */
  return tessoradb_runtime_sync_operation_exchange_v1(operation, closed_exchange, &record,
                                                      sizeof(record), e);
}
static int32_t operation_null_record(TessoraDbRuntimeErrorV1* e) {
  /* The operation has not been exchanged when the rows run. The expected text still concerns the
     output, so the null pointer must be reported ahead of anything about the operation's progress. */
  return tessoradb_runtime_sync_operation_complete_v1(operation, NULL, 216, e);
}

/* Drivers. */
static int32_t driver_release_while_running(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_auto_sync_driver_release_v1(driver, e);
}
static int32_t driver_second_start(TessoraDbRuntimeErrorV1* e) {
  uint64_t out = 0;
  /* The follower already has the driver that make_handles left running. If a second one did start,
     its handle would be lost with this local and nothing would stop it. */
  return tessoradb_auto_sync_driver_start_v1(follower, &out, e);
}
static int32_t driver_released_stop(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_auto_sync_driver_stop_v1(released_driver, e);
}
static int32_t driver_released_twice(TessoraDbRuntimeErrorV1* e) {
  return tessoradb_auto_sync_driver_release_v1(released_driver, e);
}
static int32_t driver_released_status(TessoraDbRuntimeErrorV1* e) {
  TessoraDbAutoSyncDriverStatusV1 status;
  tessoradb_auto_sync_driver_status_init_v1(&status);
  return tessoradb_auto_sync_driver_status_v1(released_driver, &status, sizeof(status), e);
}
static int32_t driver_of_a_closed_session(TessoraDbRuntimeErrorV1* e) {
  uint64_t out = 0;
  /* This session was opened as a plain local one and then closed. The text must name the missing
     open state, whatever else about the session might not suit a driver. */
  return tessoradb_auto_sync_driver_start_v1(closed_session, &out, e);
}

/* Each entry gives a description, the call and the exact text expected. Zero and closed handles
   have texts of their own, while a handle of another kind and a released one share "invalid or
   released". The rows run in sequence over the same live handles, so a new one must leave them as
   it found them, and must report through the record it is given and not the shared one. */
static const MisuseRow rows[] = {
    {"exchange 0", exchange_zero, "exchange handle must be nonzero"},
    {"a session handle as an exchange", exchange_of_a_session,
     "exchange handle is invalid or released"},
    {"a released exchange", exchange_released, "exchange handle is invalid or released"},
    {"an exchange released twice", exchange_released_twice,
     "exchange handle is invalid or released"},
    {"execute on a closed exchange", exchange_closed_execute, "exchange handle is closed"},
    {"release of an exchange a follower is attached to", exchange_release_with_a_follower,
     "exchange handle has an attached sparse session"},
    {"a null revision output", exchange_null_revision, "current-revision output is null"},
    {"an exchange status 8 bytes short", exchange_status_short,
     "exchange status output has the wrong structure size"},
    {"a null exchange status", exchange_null_status, "exchange status output is null"},

    {"session 0", session_zero, "session handle must be nonzero"},
    {"an exchange handle as a session", session_of_an_exchange,
     "session handle is invalid or released"},
    {"a connection handle as a session", session_of_a_connection,
     "session handle is invalid or released"},
    {"SQL on a closed session", session_closed_execute, "session handle is closed"},
    {"SQL on a released session", session_released_execute,
     "session handle is invalid or released"},
    {"a session released twice", session_released_twice, "session handle is invalid or released"},
    {"a null prepared output", session_null_prepared, "prepared-sync output is null"},
    {"a branch status 8 bytes short", session_branch_status_short,
     "status output has the wrong structure size"},
    {"a null operation output", session_null_operation, "sync-operation output is null"},
    {"release of a session still open under its driver", session_release_with_a_driver,
     "session handle must be closed before release"},

    {"connection 0", connection_zero, "connection handle must be nonzero"},
    {"a session handle as a connection", connection_of_a_session,
     "connection handle is invalid or released"},
    {"SQL on a closed connection", connection_closed, "connection handle is closed"},
    {"SQL on a released connection", connection_released,
     "connection handle is invalid or released"},
    {"a connection released twice", connection_released_twice,
     "connection handle is invalid or released"},
    {"release of an open connection", connection_release_while_open,
     "connection handle must be closed before release"},
    {"a null transaction state", connection_null_state, "transaction-state output is null"},

    {"prepared sync 0", prepared_zero, "prepared-sync token must be nonzero"},
    {"a released prepared sync", prepared_released, "prepared-sync token is invalid or released"},
    {"an outcome token as a prepared sync", prepared_of_an_outcome,
     "prepared-sync token is invalid or released"},
    {"a prepared sync released twice", prepared_released_twice,
     "prepared-sync token is invalid or released"},
    {"a null outcome record", prepared_null_record, "sync-outcome output is null"},
    {"an outcome record one byte short", prepared_short_record,
     "sync-outcome output has the wrong structure size"},
    {"another session's prepared sync", prepared_of_another_session,
     "prepared sync belongs to another session handle"},

    {"outcome 0", outcome_zero, "sync-outcome token must be nonzero"},
    {"a released outcome", outcome_released, "sync-outcome token is invalid or released"},
    {"a prepared token as an outcome", outcome_of_a_prepared,
     "sync-outcome token is invalid or released"},
    {"another session's outcome", outcome_of_another_session,
     "sync outcome belongs to another session handle"},
    {"an outcome released twice", outcome_released_twice,
     "sync-outcome token is invalid or released"},
    {"a null applied flag", outcome_null_applied, "sync-apply output is null"},
    {"a rebase from a publication", outcome_published_to_rebase,
     "rebase preparation requires a conflict outcome"},

    {"prepared rebase 0", rebase_zero, "prepared-rebase token must be nonzero"},
    {"a released prepared rebase", rebase_released, "prepared-rebase token is invalid or released"},
    {"an operation handle as a prepared rebase", rebase_of_an_operation,
     "prepared-rebase token is invalid or released"},
    {"another session's prepared rebase", rebase_of_another_session,
     "prepared rebase belongs to another session handle"},
    {"a rebase result one byte short", rebase_short_result,
     "rebase-result output has the wrong structure size"},
    {"a prepared rebase released twice", rebase_released_twice,
     "prepared-rebase token is invalid or released"},
    {"a null prepared-rebase output", rebase_null_output, "prepared-rebase output is null"},

    {"operation 0", operation_zero, "sync-operation handle must be nonzero"},
    {"a released operation", operation_released, "sync-operation handle is invalid or released"},
    {"a rebase token as an operation", operation_of_a_rebase,
     "sync-operation handle is invalid or released"},
    {"an operation released twice", operation_released_twice,
     "sync-operation handle is invalid or released"},
    {"a null operation status", operation_null_status, "sync-operation status output is null"},
    {"an operation status one byte short", operation_short_status,
     "sync-operation status output has the wrong structure size"},
    {"an operation exchanged over a closed exchange", operation_closed_exchange,
     "exchange handle is closed"},
    {"a null completion record", operation_null_record, "sync-operation outcome output is null"},

    {"release of a running driver", driver_release_while_running,
     "automatic-sync driver must be stopped before release"},
    {"a second driver for a session", driver_second_start,
     "session already has an automatic-sync driver"},
    {"stop of a released driver", driver_released_stop,
     "automatic-sync driver handle is invalid or released"},
    {"a driver released twice", driver_released_twice,
     "automatic-sync driver handle is invalid or released"},
    {"status of a released driver", driver_released_status,
     "automatic-sync driver handle is invalid or released"},
    {"a driver for a closed session", driver_of_a_closed_session,
     "automatic-sync driver requires an open session"},
};

/* ---- Calls from callbacks ---------------------------------------------- */

/* A driver's observer that tries to pause, then stop, its own driver. */
typedef struct SelfControl {
  _Atomic uint64_t driver; /* 0 until the host knows it */
  /* These four plain fields are written by the driver's worker thread before it sets done. The
     host may read them only after seeing done set; otherwise the accesses would race. */
  int32_t pause_code;
  int32_t stop_code;
  TessoraDbRuntimeErrorV1 pause_error;
  TessoraDbRuntimeErrorV1 stop_error;
  atomic_int done; /* the results below are read once the driver stopped */
} SelfControl;

/* Called on the driver's own worker thread after its cycles. It records the result of one attempt
   at control and judges nothing there, leaving the checks to the host's thread. */
static void control_self(void* context, TessoraDbRuntimeAutoSyncStatusV1* status) {
  SelfControl* self = (SelfControl*)context;
  /* The three buffers of the status are the observer's to give back. This comes ahead of the early
     return so that the cycles which do nothing else still release theirs. */
  tessoradb_runtime_buffer_release_v1(status->error.token, NULL);
  tessoradb_runtime_buffer_release_v1(status->conflict_reason.token, NULL);
  tessoradb_runtime_buffer_release_v1(status->pull_details.token, NULL);
  uint64_t own = atomic_load(&self->driver);
  /* A handle of 0 means that the start call has not yet returned to the host. Once done is set,
     later cycles must leave the results alone, because the host may be reading them. */
  if (atomic_load(&self->done) || own == 0) return;
  tessoradb_runtime_error_init_v1(&self->pause_error);
  tessoradb_runtime_error_init_v1(&self->stop_error);
  /* Both calls are expected to be refused, so the pause takes no effect and the stop that follows
     still meets a running driver. */
  self->pause_code = tessoradb_auto_sync_driver_pause_v1(own, &self->pause_error);
  self->stop_code = tessoradb_auto_sync_driver_stop_v1(own, &self->stop_error);
  /* Stored last. The atomic store orders the writes above before it, so a host that loads 1 also
     sees both codes and both error records. */
  atomic_store(&self->done, 1);
}

/* The monotonic clock is not moved by changes to the wall clock, so a deadline built on it neither
   expires early nor stretches. Seconds and nanoseconds are joined: 2 s and 500000000 ns give 2.5. */
static double seconds_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* A driver whose observer controls it: both refused, the driver still
   stoppable from the host's thread. The observer runs after each cycle;
   woken, the driver runs one at once. */
static void check_driver_controlling_itself(void) {
  /* Static storage starts as zeros, which gives the observer a driver of 0 and done unset from its
     first cycle. It also means that the context outlives any call the worker may still be making.
     The zero start holds for one run of this function only, as nothing resets it. */
  static SelfControl self;
  /* A second follower on the shared exchange, apart from the one in the rows, which already has
     its driver. It is closed and released at the end so that the teardown finds just one session
     attached. */
  uint64_t session = follow_the_head();
  uint64_t handle = 0;
  double deadline;
  expect_ok(
      "observed driver",
      tessoradb_auto_sync_driver_start_observed_v1(session, control_self, &self, &handle, &error),
      &error);
  /* The handle is known only after the start returns, while the worker may already be running
     cycles; the store is atomic for that reason. */
  atomic_store(&self.driver, handle);
  /* The observer may already have run before the handle was known. */
  expect_ok("wake", tessoradb_auto_sync_driver_wake_v1(handle, &error), &error);
  /* Waits at most 20 seconds, in steps of 5 ms, so it makes about 4000 wake-ups at the most.
     Normally the first cycle that sees the handle ends the loop. */
  deadline = seconds_now() + 20.0;
  while (!atomic_load(&self.done) && seconds_now() < deadline) {
    struct timespec pause = {0, 5000000};
    /* Woken again on each turn, because a cycle already under way may have read the handle as 0
       before it was stored. The result is ignored: only the observer setting done matters here. */
    tessoradb_auto_sync_driver_wake_v1(handle, NULL);
    nanosleep(&pause, NULL);
  }
  /* This must succeed after the two refusals, which shows that they did not leave the driver
     stuck. It also comes before the results are read, so the worker has finished with them. */
  expect_ok("stop from the host", tessoradb_auto_sync_driver_stop_v1(handle, &error), &error);
  /* If the observer never got through, both codes would still be the zeros of static storage.
     Reporting that separately keeps "never tried" from looking like a wrong answer by the library. */
  if (!atomic_load(&self.done)) {
    fail_check("a driver controlling itself", "the observer never ran");
  } else {
    expect_error("pause from its own observer", self.pause_code, &self.pause_error, 18,
                 "automatic-sync driver cannot be controlled from its own worker thread");
    expect_error("stop from its own observer", self.stop_code, &self.stop_error, 18,
                 "automatic-sync driver cannot be controlled from its own worker thread");
  }
  expect_ok("release", tessoradb_auto_sync_driver_release_v1(handle, &error), &error);
  expect_ok("close", tessoradb_runtime_session_close_v1(session, &error), &error);
  expect_ok("release", tessoradb_runtime_session_release_v1(session, &error), &error);
}

/* A host bucket that holds nothing; its head read calls into the library
   as a careless host might: closing a session, or running SQL on one. */
typedef struct Reentering {
  /* Doubles as the trigger: the callback sets it back to 0 when it acts, so a nonzero value after
     the library call means that the callback was not reached. */
  int mode; /* 1 close `session`, 2 SQL on `session` */
  uint64_t session;
  /* Code and record of the nested call, kept here for the host to judge after the outer call has
     returned. */
  int32_t code;
  TessoraDbRuntimeErrorV1 seen;
} Reentering;

/* Shared by the object, head and floor reads, so that all of them say "nothing there" with the
   same code. An absent object is thus a nonzero answer, whereas the callbacks that did their work
   return 0. */
static int32_t host_missing(void) {
  return 2;
}
static int32_t host_get(void* c, const TessoraDbRuntimeBytesV1* k, TessoraDbRuntimeEmitV1 emit,
                        void* s, TessoraDbRuntimeHostErrorV1* e) {
  (void)c, (void)k, (void)emit, (void)s, (void)e;
  return host_missing();
}
/* Accepts the object and drops it; a later read still answers that it is missing. Here that does
   no harm, as the test only reads from the bucket. */
static int32_t host_put(void* c, const TessoraDbRuntimeBytesV1* k, const TessoraDbRuntimeBytesV1* v,
                        TessoraDbRuntimeHostErrorV1* e) {
  (void)c, (void)k, (void)v, (void)e;
  return 0;
}
static int32_t host_exists(void* c, const TessoraDbRuntimeBytesV1* k, int32_t* present,
                           TessoraDbRuntimeHostErrorV1* e) {
  (void)c, (void)k, (void)e;
  *present = 0;
  return 0;
}
/* Succeeds without calling emit even once, which is how an empty listing is reported. */
static int32_t host_list(void* c, const TessoraDbRuntimeBytesV1* p, TessoraDbRuntimeEmitV1 emit,
                         void* s, TessoraDbRuntimeHostErrorV1* e) {
  (void)c, (void)p, (void)emit, (void)s, (void)e;
  return 0;
}
static int32_t host_delete(void* c, const TessoraDbRuntimeBytesV1* k,
                           TessoraDbRuntimeHostErrorV1* e) {
  (void)c, (void)k, (void)e;
  return 0;
}
/* Serves as both the head and the floor read, so whichever the library asks for first after the
   mode is set makes the nested call. */
static int32_t host_cell_get(void* c, TessoraDbRuntimeEmitV1 emit, void* s,
                             TessoraDbRuntimeHostErrorV1* e) {
  Reentering* host = (Reentering*)c;
  (void)emit, (void)s, (void)e;
  if (host->mode != 0) {
    int mode = host->mode;
    /* Cleared before the nested call and not after it: should that call lead back into this
       callback, it finds 0 and does not recurse. The mode was copied first because it still has to
       select the call. */
    host->mode = 0; /* once */
    tessoradb_runtime_error_init_v1(&host->seen);
    /* The nested result is only stored. Whatever it is, the callback goes on to answer that the
       cell is missing, so the outer read cannot fail because of it. */
    host->code = mode == 1 ? tessoradb_runtime_session_close_v1(host->session, &host->seen)
                           : run_sql(host->session, "SELECT 1", &host->seen);
  }
  return host_missing();
}
/* Returns 0 with swapped at 0: the call itself worked but the cell was not changed, which agrees
   with a bucket whose cells always read as missing. */
static int32_t host_cell_swap(void* c, uint32_t has_expected, const TessoraDbRuntimeBytesV1* x,
                              const TessoraDbRuntimeBytesV1* r, int32_t* swapped,
                              TessoraDbRuntimeHostErrorV1* e) {
  (void)c, (void)has_expected, (void)x, (void)r, (void)e;
  *swapped = 0;
  return 0;
}
static void host_counters(void* c, TessoraDbRuntimeBucketCounterSnapshotV1* snapshot) {
  (void)c, (void)snapshot;
}

/* The library hands the context pointer back to each callback, so host has to stay alive until the
   exchange is closed. The table is initialised before its entries are filled in, and head and
   floor share the same two functions. */
static uint64_t open_host_exchange(Reentering* host) {
  TessoraDbRuntimeExchangeOptionsV1 options;
  TessoraDbRuntimeBucketAdapterV1 table;
  uint64_t handle = 0;
  tessoradb_runtime_exchange_options_init_v1(&options);
  tessoradb_runtime_bucket_adapter_init_v1(&table);
  table.context = host;
  table.get = host_get;
  table.put = host_put;
  table.exists = host_exists;
  table.list = host_list;
  table.delete_object = host_delete;
  table.head_get = host_cell_get;
  table.head_swap = host_cell_swap;
  table.floor_get = host_cell_get;
  table.floor_swap = host_cell_swap;
  table.counters = host_counters;
  expect_ok("open over a host bucket",
            tessoradb_runtime_exchange_open_with_bucket_v1(&options, &table, &handle, &error),
            &error);
  return handle;
}

/* Session calls made inside a bucket callback, on a session the bucket
   does not serve: a close is refused, and the session stays usable. */
static void check_session_calls_inside_a_callback(void) {
  /* A null message marks the case that must succeed; the other must fail with code 18 and exactly
     this text. */
  static const struct {
    int mode;
    const char* name;
    const char* message;
  } cases[] = {
      {1, "session close inside a bucket callback",
       "recursive close from a storage callback is refused"},
      {2, "session SQL inside a bucket callback", NULL},
  };
  size_t i;
  for (i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    static Reentering host;
    /* Opened afresh for each case, so that an effect of the close in the first case cannot carry
       over to the SQL in the second. */
    uint64_t session = open_local("reentered");
    uint64_t handle;
    uint8_t revision[32];
    uint32_t present = 0;
    /* Clears what the previous case left behind before the exchange is opened. With mode at 0, a
       cell read made during the open itself does nothing, and the trigger is kept for the call
       under test. */
    memset(&host, 0, sizeof(host));
    handle = open_host_exchange(&host);
    host.session = session;
    /* Set last, when the session is already in place, because from here on the next cell read acts
       on it. */
    host.mode = cases[i].mode;
    /* This read is what makes the library call back into the host. It must succeed in both cases:
       the cell is simply missing, and a refused nested call may not spoil the outer one. */
    expect_ok("current revision",
              tessoradb_runtime_exchange_current_revision_v1(handle, revision, &present, &error),
              &error);
    /* Needed before the code is judged: if the callback had not run, the code would still be the 0
       left by memset and the SQL case would pass without having tested anything. */
    if (host.mode != 0) fail_check(cases[i].name, "the callback never ran");
    if (cases[i].message != NULL) {
      expect_error(cases[i].name, host.code, &host.seen, 18, cases[i].message);
    } else {
      /* Another session's SQL is no recursion into the bucket's exchange. */
      expect_ok(cases[i].name, host.code, &host.seen);
    }
    /* Whatever the callback did, the session is still open and works. */
    expect_ok(cases[i].name, run_sql(session, "SELECT 1", &error), &error);
    expect_ok("close", tessoradb_runtime_exchange_close_v1(handle, &error), &error);
    expect_ok("release", tessoradb_runtime_exchange_release_v1(handle, &error), &error);
    /* The same close that was refused inside the callback must now succeed from outside it, so the
       refusal may not have left the session half closed. */
    expect_ok("close", tessoradb_runtime_session_close_v1(session, &error), &error);
    expect_ok("release", tessoradb_runtime_session_release_v1(session, &error), &error);
  }
}

/* ---- The live handles afterwards, used and released in order ------------ */

static void use_and_release_everything(void) {
  TessoraDbRuntimeSyncOutcomeV1 record;
  TessoraDbRuntimeRebaseResultV1 result;
  uint32_t applied = 0;

  /* The rows moved nothing: the writer's outcome still applies, the
     reader's prepared resync and operation still run. */
  expect_ok("apply after the rows",
            tessoradb_runtime_session_apply_sync_v1(writer, outcome, &applied, &error), &error);
  /* The call can return success and still report through the flag that nothing was applied, so the
     flag is checked as well. A row that had used up the outcome would show here. */
  if (applied != 1) fail_check("apply after the rows", "not applied");
  tessoradb_runtime_rebase_result_init_v1(&result);
  expect_ok(
      "apply rebase after the rows",
      tessoradb_runtime_session_apply_rebase_v1(reader, rebase, &result, sizeof(result), &error),
      &error);
  /* The result carries a buffer that belongs to the caller, apart from the rebase token, which is
     released further down. */
  tessoradb_runtime_buffer_release_v1(result.details.token, NULL);
  tessoradb_runtime_sync_outcome_init_v1(&record);
  /* The handle that a row tried over the closed exchange, now run over the open one. It comes
     after the rebase has been applied to the same reader. */
  expect_ok("operation after the rows",
            tessoradb_runtime_sync_operation_exchange_v1(operation, exchange, &record,
                                                         sizeof(record), &error),
            &error);
  /* Shows that neither the refused release nor the null output in the rows closed this connection. */
  expect_ok("connection after the rows", connection_run(connection, &error), &error);

  /* Wrong order first, then the right one. */
  expect_error("release of an open session", tessoradb_runtime_session_release_v1(writer, &error),
               &error, 18, "session handle must be closed before release");
  /* The driver goes first, as it has to be stopped before its release and works on a follower that
     is closed further down. */
  expect_ok("stop", tessoradb_auto_sync_driver_stop_v1(driver, &error), &error);
  expect_ok("release", tessoradb_auto_sync_driver_release_v1(driver, &error), &error);
  /* The operation and the three tokens are given back while the reader and the writer they came
     from are still open. */
  expect_ok("release", tessoradb_runtime_sync_operation_release_v1(operation, &error), &error);
  expect_ok("release", tessoradb_runtime_rebase_release_v1(rebase, &error), &error);
  expect_ok("release", tessoradb_runtime_outcome_release_v1(outcome, &error), &error);
  expect_ok("release", tessoradb_runtime_prepared_release_v1(prepared, &error), &error);
  expect_ok("close", tessoradb_runtime_connection_close_v1(connection, &error), &error);
  expect_ok("close", tessoradb_runtime_session_close_v1(writer, &error), &error);
  /* The writer is closed by now, so the open state can no longer be the reason. Two connections
     are still registered with it, one of them closed since make_handles. No text is given for this
     refusal, only the code. */
  expect_error("release of a session with a registered connection",
               tessoradb_runtime_session_release_v1(writer, &error), &error, 18, NULL);
  expect_ok("release", tessoradb_runtime_connection_release_v1(connection, &error), &error);
  /* Both connections have to be released, including the one that was closed long ago, before the
     release of the writer below can succeed. */
  expect_ok("release", tessoradb_runtime_connection_release_v1(closed_connection, &error), &error);
  expect_ok("release", tessoradb_runtime_session_release_v1(writer, &error), &error);
  expect_ok("close", tessoradb_runtime_session_close_v1(reader, &error), &error);
  expect_ok("release", tessoradb_runtime_session_release_v1(reader, &error), &error);
  /* Needs no close, as make_handles did that; a second close here would be a different test. */
  expect_ok("release", tessoradb_runtime_session_release_v1(closed_session, &error), &error);
  /* The driver is gone but the follower is still open, so it is the session and not the driver
     that holds the exchange. Once the follower is closed and released, the same close must
     succeed. */
  expect_error("close of an exchange with a follower attached",
               tessoradb_runtime_exchange_close_v1(exchange, &error), &error, 18,
               "exchange handle has an attached sparse session");
  expect_ok("close", tessoradb_runtime_session_close_v1(follower, &error), &error);
  expect_ok("release", tessoradb_runtime_session_release_v1(follower, &error), &error);
  expect_ok("close", tessoradb_runtime_exchange_close_v1(exchange, &error), &error);
  expect_ok("release", tessoradb_runtime_exchange_release_v1(exchange, &error), &error);
  expect_ok("release", tessoradb_runtime_exchange_release_v1(closed_exchange, &error), &error);
}

int main(void) {
  /* Comes before make_handles, whose sessions and exchanges need directories to live in. Without
     one there is nothing to test, so the program ends here and does not go through finish(). */
  if (!make_scratch_base("abi-misuse")) {
    fprintf(stderr, "no scratch directory\n");
    return 1;
  }
  tessoradb_runtime_error_init_v1(&error);
  make_handles();
  /* Runs while all the fixtures are live. The driver check needs the shared exchange open too,
     since it attaches a follower to it, so the teardown has to stay last: it releases the handles
     that the earlier steps name. */
  check_misuse_rows(rows, sizeof(rows) / sizeof(rows[0]), "");
  check_driver_controlling_itself();
  check_session_calls_inside_a_callback();
  use_and_release_everything();
  return finish();
}
