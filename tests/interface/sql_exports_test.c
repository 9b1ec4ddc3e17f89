/* SQL, inspection, checkpoint and status exports as a C host calls them: on
   a session's primary connection and on an extra connection, over both
   engine profiles; the prefetch status of sparse sessions; then the table
   of their misuse, where each row answers code 18 with its text, also
   without an error record. */
#define _XOPEN_SOURCE 700

#include "c_host_checks.h"

/* Runs one set of checks against both kinds of handle by calling through a struct of function
   pointers, so a check is written once and never names a session or connection export itself. For
   each engine profile a fresh session and connection pair is opened, one of the two is wrapped as
   a Target, the scenarios run on it in a fixed order, and the pair is closed and released. The
   misuse rows take only an error record, so they reach their target through a static that must be
   set before the table runs. Outputs are filled with odd values beforehand, so a call that leaves
   one unwritten is noticed. */
enum { kRollback = 1, kWal = 2 };

/* The exports a session and a connection both have, with one signature. */
typedef struct Target {
  /* Used only in failure texts and as the suffix of the misuse row labels. */
  const char* name;
  /* Must be of the same kind as the pointers below, since it is the first argument of every one of
     them. */
  uint64_t handle;
  int32_t (*execute)(uint64_t, const TessoraDbRuntimeBytesV1*, const TessoraDbRuntimeBytesV1*,
                     TessoraDbRuntimeBufferV1*, TessoraDbRuntimeErrorV1*);
  /* After the rows come three outputs: the change count, a flag telling whether a row id is
     reported, and the row id, which these checks expect to be 0 when the flag is 0. */
  int32_t (*execute_mutation)(uint64_t, const TessoraDbRuntimeBytesV1*,
                              const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeBufferV1*,
                              uint64_t*, uint32_t*, int64_t*, TessoraDbRuntimeErrorV1*);
  /* Takes an array of statement records, their count and the transaction mode; a null array with
     count 0 is accepted. */
  int32_t (*transact)(uint64_t, const TessoraDbRuntimeStatementCallV1*, uint64_t, uint32_t,
                      TessoraDbRuntimeBufferV1*, TessoraDbRuntimeErrorV1*);
  int32_t (*statement_info)(uint64_t, const TessoraDbRuntimeBytesV1*, uint32_t*, uint32_t*,
                            TessoraDbRuntimeErrorV1*);
  int32_t (*statement_metadata)(uint64_t, const TessoraDbRuntimeBytesV1*, uint32_t*, uint32_t*,
                                TessoraDbRuntimeBufferV1*, TessoraDbRuntimeErrorV1*);
  int32_t (*statement_pragma)(uint64_t, const TessoraDbRuntimeBytesV1*, uint32_t*,
                              TessoraDbRuntimeBufferV1*, uint32_t*, TessoraDbRuntimeErrorV1*);
  int32_t (*statement_readonly)(uint64_t, const TessoraDbRuntimeBytesV1*, uint32_t*,
                                TessoraDbRuntimeErrorV1*);
  int32_t (*last_insert)(uint64_t, uint32_t*, int64_t*, TessoraDbRuntimeErrorV1*);
  int32_t (*transaction_state)(uint64_t, uint32_t*, TessoraDbRuntimeErrorV1*);
  /* The integer after the record is the caller's idea of its size, which lets the export refuse a
     record of another layout. */
  int32_t (*checkpoint)(uint64_t, TessoraDbRuntimeCheckpointResultV1*, uint32_t,
                        TessoraDbRuntimeErrorV1*);
  int32_t (*checkpoint_status)(uint64_t, TessoraDbRuntimeCheckpointStatusV1*, uint32_t,
                               TessoraDbRuntimeErrorV1*);
  int32_t (*prefetch_status)(uint64_t, TessoraDbRuntimePrefetchStatusV1*, uint32_t,
                             TessoraDbRuntimeErrorV1*);
} Target;

/* The struct starts uninitialized and each field is assigned here, so a field added to Target must
   be set both here and in connection_target or calls go through an indeterminate pointer. The
   handle is only copied: closing it stays with whoever opened it. */
static Target session_target(uint64_t session) {
  Target target;
  target.name = "session";
  target.handle = session;
  target.execute = tessoradb_runtime_session_execute_v1;
  target.execute_mutation = tessoradb_runtime_session_execute_mutation_v1;
  target.transact = tessoradb_runtime_session_transact_v1;
  target.statement_info = tessoradb_runtime_session_statement_info_v1;
  target.statement_metadata = tessoradb_runtime_session_statement_metadata_v1;
  target.statement_pragma = tessoradb_runtime_session_statement_pragma_v1;
  target.statement_readonly = tessoradb_runtime_session_statement_readonly_v1;
  target.last_insert = tessoradb_runtime_session_last_insert_v1;
  target.transaction_state = tessoradb_runtime_session_transaction_state_v1;
  target.checkpoint = tessoradb_runtime_session_checkpoint_v1;
  target.checkpoint_status = tessoradb_runtime_session_checkpoint_status_v1;
  target.prefetch_status = tessoradb_runtime_session_prefetch_status_v1;
  return target;
}

/* Makes no call on the handle, so it also works for a connection already closed, which
   check_misuse relies on. */
static Target connection_target(uint64_t connection) {
  Target target;
  target.name = "connection";
  target.handle = connection;
  target.execute = tessoradb_runtime_connection_execute_v1;
  target.execute_mutation = tessoradb_runtime_connection_execute_mutation_v1;
  target.transact = tessoradb_runtime_connection_transact_v1;
  target.statement_info = tessoradb_runtime_connection_statement_info_v1;
  target.statement_metadata = tessoradb_runtime_connection_statement_metadata_v1;
  target.statement_pragma = tessoradb_runtime_connection_statement_pragma_v1;
  target.statement_readonly = tessoradb_runtime_connection_statement_readonly_v1;
  target.last_insert = tessoradb_runtime_connection_last_insert_v1;
  target.transaction_state = tessoradb_runtime_connection_transaction_state_v1;
  target.checkpoint = tessoradb_runtime_connection_checkpoint_v1;
  target.checkpoint_status = tessoradb_runtime_connection_checkpoint_status_v1;
  target.prefetch_status = tessoradb_runtime_connection_prefetch_status_v1;
  return target;
}

/* A session of `profile` over a new root, and one extra connection of it. */
typedef struct Opened {
  uint64_t session;
  uint64_t connection;
} Opened;

/* Each call uses a new root, so the tables one round creates cannot collide with those of the
   next. The session is opened without prefetch options and the connection is given NULL for them,
   which check_status_records depends on. */
static Opened open_both(uint32_t profile) {
  char root[300];
  TessoraDbRuntimeOpenOptionsV1 options = open_options(new_root(root, sizeof(root)));
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  Opened opened = {0, 0};
  options.engine_profile = profile;
  if (tessoradb_runtime_session_open_v1(&options, &opened.session, NULL) != 0) {
    fail_check("open", "refused");
  }
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  /* Checkpoint limits only where there is a log to checkpoint. */
  if (profile == kRollback) attachment.flags = 0;
  if (tessoradb_runtime_session_connect_v1(opened.session, &attachment, NULL, &opened.connection,
                                           NULL) != 0) {
    fail_check("connect", "refused");
  }
  return opened;
}

/* The order matters: a session can be released only when it is closed and its connections are
   released. Results are ignored, so callers may use this after closing the session themselves. */
static void close_both(Opened opened) {
  tessoradb_runtime_connection_close_v1(opened.connection, NULL);
  tessoradb_runtime_connection_release_v1(opened.connection, NULL);
  tessoradb_runtime_session_close_v1(opened.session, NULL);
  tessoradb_runtime_session_release_v1(opened.session, NULL);
}

/* Borrows the text, which must outlive the view. The length leaves out the terminating zero, and
   the text must already be in place because strlen runs here. */
static TessoraDbRuntimeBytesV1 text_view(const char* text) {
  TessoraDbRuntimeBytesV1 view;
  view.data = (const uint8_t*)text;
  view.length = strlen(text);
  return view;
}

/* An empty view, not a missing one: its address is a valid argument for a statement without
   parameters, whereas a null view pointer is refused, as the misuse rows show. */
static const TessoraDbRuntimeBytesV1 no_bindings = {NULL, 0};

/* Runs `sql` and releases its rows; the code. */
static int32_t run(const Target* target, const char* sql) {
  /* The buffer starts out empty because it is released whatever the code was, including after a
     refusal. Callers that need the statement to have worked must check the returned code. */
  TessoraDbRuntimeBytesV1 text = text_view(sql);
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  int32_t code = target->execute(target->handle, &text, &no_bindings, &rows, NULL);
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);
  return code;
}

/* Runs one statement and compares all three parts of its summary with the expected values. Rows
   are released before the comparison, so a mismatch does not keep them. */
static void mutate(const Target* target, const char* sql, uint64_t changes, uint32_t flag,
                   int64_t rowid) {
  TessoraDbRuntimeBytesV1 text = text_view(sql);
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  /* No caller expects 99, so an output the export forgot to write shows up as a mismatch. */
  uint64_t got_changes = 99;
  uint32_t got_flag = 99;
  int64_t got_rowid = 99;
  if (target->execute_mutation(target->handle, &text, &no_bindings, &rows, &got_changes,
                               &got_flag, &got_rowid, NULL) != 0) {
    fail_check(sql, "refused");
    return;
  }
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);
  if (got_changes != changes || got_flag != flag || got_rowid != rowid) {
    fprintf(stderr, "%s on a %s: %llu, %u, %lld\n", sql, target->name,
            (unsigned long long)got_changes, (unsigned)got_flag, (long long)got_rowid);
    fail_check(sql, "unexpected change summary");
  }
}

/* ---- Scenarios ---------------------------------------------------------- */

static void check_change_summaries(const Target* target) {
  /* Needs a database without a table t, which the new root of each open_both provides. */
  if (run(target, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)") != 0) {
    fail_check(target->name, "table not created");
  }
  /* The first row of an empty table with an INTEGER PRIMARY KEY gets id 1, hence one change, flag
     1 and row id 1. */
  mutate(target, "INSERT INTO t(v) VALUES ('a')", 1, 1, 1);
  /* Brings the table to three rows, so the UPDATE below, having no WHERE, must report 3 changes.
     It inserts no row, so its flag and row id must be 0 even though earlier inserts on this
     connection had row ids. */
  run(target, "INSERT INTO t(v) VALUES ('b'), ('c')");
  mutate(target, "UPDATE t SET v = 'z'", 3, 0, 0);
  /* SQLite's changes() still says 3 after a definition; the total did not
     move. */
  mutate(target, "CREATE TABLE u(x)", 0, 0, 0);
}

/* Zeroing first leaves every field not set here, bindings included, null or 0. The record borrows
   the SQL text, so pass a literal or something that outlives the call. */
static TessoraDbRuntimeStatementCallV1 call_of(const char* sql) {
  TessoraDbRuntimeStatementCallV1 call;
  memset(&call, 0, sizeof(call));
  call.size = sizeof(call);
  call.version = 1;
  call.sql_data = sql;
  call.sql_length = strlen(sql);
  return call;
}

/* Expects an open target with no transaction running and no table z, and leaves no transaction
   open, which the checkpoint checks that follow need. */
static void check_transact(const Target* target) {
  TessoraDbRuntimeStatementCallV1 calls[2];
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  /* No statements: BEGIN and COMMIT alone. */
  if (target->transact(target->handle, NULL, 0, 1, &rows, NULL) != 0) {
    fail_check("transact of nothing", "refused");
  }
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);

  /* The valid record comes first on purpose. If records were checked one at a time while running,
     record 0 would create z before record 1 was refused, and the CREATE TABLE further down would
     then fail. */
  calls[0] = call_of("CREATE TABLE z(x)");
  calls[1] = call_of("INSERT INTO z VALUES (1)");
  calls[1].size = 48;
  expect_error("transact with a bad record 1",
               target->transact(target->handle, calls, 2, 1, &rows, &error), &error, 18,
               "statement call 1 has the wrong structure size");
  /* The array is null although the count is 1, yet the expected text is about the mode, so the
     mode has to be judged before the array is looked at. */
  expect_error("transact of mode 4", target->transact(target->handle, NULL, 1, 4, &rows, &error),
               &error, 18, "transaction mode is invalid");
  /* Nothing ran: record 0's table is still to be made. */
  if (run(target, "CREATE TABLE z(x)") != 0) fail_check("transact refused", "record 0 ran");

  /* By now z exists and the record's size is put right, so the open transaction is the only reason
     left for a refusal: SQLite does not allow a BEGIN inside another. The ROLLBACK then ends the
     outer transaction. */
  run(target, "BEGIN");
  calls[1].size = sizeof(calls[1]);
  if (target->transact(target->handle, &calls[1], 1, 1, &rows, NULL) == 0) {
    fail_check("transact inside BEGIN", "ran");
  }
  run(target, "ROLLBACK");
}

/* Tells whether a refused checkpoint still wrote its record: a proper header with both frame
   counts at 0. It proves something only if the record held other bytes before the call. */
static int checkpoint_record_is_cleared(const TessoraDbRuntimeCheckpointResultV1* result) {
  return result->size == 16 && result->version == 1 && result->log_frames == 0 &&
         result->checkpointed_frames == 0;
}

static void check_checkpoints(const Target* target, uint32_t profile) {
  TessoraDbRuntimeCheckpointResultV1 result;
  TessoraDbRuntimeCheckpointStatusV1 before;
  TessoraDbRuntimeCheckpointStatusV1 after;
  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  /* With every byte at 0x5A, a zero found later must have been written by the export. In the WAL
     branch no checkpoint runs before the one inside BEGIN, so this one fill serves there too. */
  memset(&result, 0x5A, sizeof(result));
  if (profile == kRollback) {
    expect_error("checkpoint of the rollback profile",
                 target->checkpoint(target->handle, &result, sizeof(result), &error), &error, 18,
                 "checkpoint is available only in WAL mode");
    if (!checkpoint_record_is_cleared(&result)) fail_check("rollback checkpoint", "record");
    return;
  }
  /* Taken before the refused attempt as well as the successful one. The count must grow by exactly
     one between the two readings, so a refused checkpoint must not be counted. */
  if (target->checkpoint_status(target->handle, &before, sizeof(before), NULL) != 0) {
    fail_check("checkpoint status", "refused");
  }
  run(target, "BEGIN");
  expect_error("checkpoint inside BEGIN",
               target->checkpoint(target->handle, &result, sizeof(result), &error), &error, 18,
               "checkpoint requires no open transaction");
  if (!checkpoint_record_is_cleared(&result)) fail_check("checkpoint inside BEGIN", "record");
  /* Without this the next checkpoint would be refused for the same open transaction. */
  run(target, "ROLLBACK");
  if (target->checkpoint(target->handle, &result, sizeof(result), NULL) != 0) {
    fail_check("checkpoint", "refused");
  }
  if (target->checkpoint_status(target->handle, &after, sizeof(after), NULL) != 0) {
    fail_check("checkpoint status after", "refused");
  }
  /* When the first reading says the status is not available, its count is not compared. */
  if (before.available != 0 && after.manual_count != before.manual_count + 1) {
    fail_check("checkpoint", "manual count did not grow by one");
  }
}

static void check_inspection(const Target* target) {
  TessoraDbRuntimeBytesV1 select = text_view("SELECT ?1, ?2");
  TessoraDbRuntimeBytesV1 user_version = text_view("PRAGMA user_version = 5");
  TessoraDbRuntimeBufferV1 name = {0, NULL, 0};
  uint32_t readonly = 9;
  uint32_t parameters = 9;
  uint32_t present = 0;
  uint32_t has_value = 0;
  if (target->statement_info(target->handle, &select, &readonly, &parameters, NULL) != 0 ||
      readonly != 1 || parameters != 2) {
    fail_check("statement info", "not read-only with two parameters");
  }
  /* The length, 12 for user_version, is tested before memcmp, so a shorter name is never read past
     its end. */
  if (target->statement_pragma(target->handle, &user_version, &present, &name, &has_value,
                               NULL) != 0 ||
      present != 1 || has_value != 1 || name.length != 12 ||
      memcmp(name.data, "user_version", 12) != 0) {
    fail_check("statement pragma", "not user_version with a value");
  }
  tessoradb_runtime_buffer_release_v1(name.token, NULL);
  /* The flag was 1 after the SELECT above, so finding 0 here means this call wrote it. */
  if (target->statement_readonly(target->handle, &user_version, &readonly, NULL) != 0 ||
      readonly != 0) {
    fail_check("statement readonly of a pragma that sets", "not 0");
  }
}

/* Having no prefetch is not an error: the call succeeds with a full header, present at 0 and
   zeroed counters. The 0x5A fill shows that the record was really written. */
static void check_status_records(const Target* target) {
  TessoraDbRuntimePrefetchStatusV1 prefetch;
  memset(&prefetch, 0x5A, sizeof(prefetch));
  if (target->prefetch_status(target->handle, &prefetch, sizeof(prefetch), NULL) != 0 ||
      prefetch.size != sizeof(prefetch) || prefetch.version != 1 || prefetch.present != 0 ||
      prefetch.limit_decreases != 0) {
    fail_check("prefetch status without prefetch", "not an empty record");
  }
}

/* Takes the export as a parameter so that sessions and connections share the same checks. A
   refusal returns 99, which is neither 0 nor 1, so the caller's comparison fails too, whichever it
   expects. */
static uint32_t prefetch_present(int32_t (*status_of)(uint64_t, TessoraDbRuntimePrefetchStatusV1*,
                                                       uint32_t, TessoraDbRuntimeErrorV1*),
                                 uint64_t handle, const char* what) {
  TessoraDbRuntimePrefetchStatusV1 status;
  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  memset(&status, 0x5A, sizeof(status));
  if (status_of(handle, &status, sizeof(status), &error) != 0) {
    /* The message is a counted buffer, so its length is given to the format instead of relying on
       a terminating zero. It is released only after printing. */
    fprintf(stderr, "%s: %.*s\n", what, (int)error.message.length,
            (const char*)error.message.data);
    tessoradb_runtime_buffer_release_v1(error.message.token, NULL);
    fail_check(what, "refused");
    return 99;
  }
  if (status.size != sizeof(status) || status.version != 1) fail_check(what, "header");
  return status.present;
}

/* Prefetch status is the connection's own: the primary connection of a
   sparse session opened with prefetch options has prefetch, and so has an
   extra connection given options; one without options, and every
   connection of a sparse session opened without them, has none. */
static void check_prefetch_status_of_sparse_sessions(void) {
  char bucket[300];
  char root[300];
  char plain_root[300];
  TessoraDbRuntimeExchangeOptionsV1 exchange_options;
  TessoraDbRuntimeBytesV1 bucket_view;
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  TessoraDbRuntimeSparseOptionsV1 sparse;
  TessoraDbRuntimePrefetchOptionsV1 prefetch;
  TessoraDbRuntimeOpenOptionsV1 options = open_options(new_root(root, sizeof(root)));
  TessoraDbRuntimeOpenOptionsV1 plain_options = open_options(new_root(plain_root, sizeof(plain_root)));
  uint64_t exchange = 0;
  uint64_t session = 0;
  uint64_t plain = 0;
  uint64_t with_prefetch = 0;
  uint64_t without = 0;
  /* Has to come before text_view(bucket) below, which measures the path as it stands at that
     moment. */
  new_root(bucket, sizeof(bucket));
  tessoradb_runtime_exchange_options_init_v1(&exchange_options);
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  tessoradb_runtime_sparse_options_init_v1(&sparse);
  tessoradb_runtime_prefetch_options_init_v1(&prefetch);
  bucket_view = text_view(bucket);
  /* The calls are chained so that the first refusal skips the rest: both sessions need the
     exchange opened first. They share it and differ in the prefetch options. */
  if (tessoradb_runtime_exchange_open_filesystem_v1(&exchange_options, &bucket_view, &exchange,
                                                    NULL) != 0 ||
      tessoradb_runtime_session_open_sparse_prefetch_v1(&options, &attachment, &sparse, &prefetch,
                                                        exchange, &session, NULL) != 0 ||
      tessoradb_runtime_session_open_sparse_v1(&plain_options, &attachment, &sparse, exchange,
                                               &plain, NULL) != 0) {
    fail_check("sparse sessions for prefetch status", "refused");
    return;
  }
  if (prefetch_present(tessoradb_runtime_session_prefetch_status_v1, session,
                       "prefetch status of a sparse session with prefetch") != 1) {
    fail_check("sparse session with prefetch", "no prefetch status");
  }
  if (prefetch_present(tessoradb_runtime_session_prefetch_status_v1, plain,
                       "prefetch status of a sparse session without prefetch") != 0) {
    fail_check("sparse session without prefetch", "a prefetch status");
  }
  /* Both connections belong to the session that has prefetch and use the same attachment options.
     Only the prefetch argument differs, so a 0 for the second shows that the session's own
     prefetch is not passed on. */
  if (tessoradb_runtime_session_connect_v1(session, &attachment, &prefetch, &with_prefetch,
                                           NULL) != 0 ||
      tessoradb_runtime_session_connect_v1(session, &attachment, NULL, &without, NULL) != 0) {
    fail_check("connections for prefetch status", "refused");
  } else {
    if (prefetch_present(tessoradb_runtime_connection_prefetch_status_v1, with_prefetch,
                         "prefetch status of a connection with prefetch") != 1) {
      fail_check("connection with prefetch", "no prefetch status");
    }
    if (prefetch_present(tessoradb_runtime_connection_prefetch_status_v1, without,
                         "prefetch status of a connection without prefetch") != 0) {
      fail_check("connection without prefetch", "a prefetch status");
    }
  }
  /* Also reached when a connect was refused. Connections go before their session, and the exchange
     goes last because both sessions were opened over it. */
  tessoradb_runtime_connection_close_v1(with_prefetch, NULL);
  tessoradb_runtime_connection_release_v1(with_prefetch, NULL);
  tessoradb_runtime_connection_close_v1(without, NULL);
  tessoradb_runtime_connection_release_v1(without, NULL);
  tessoradb_runtime_session_close_v1(session, NULL);
  tessoradb_runtime_session_release_v1(session, NULL);
  tessoradb_runtime_session_close_v1(plain, NULL);
  tessoradb_runtime_session_release_v1(plain, NULL);
  tessoradb_runtime_exchange_close_v1(exchange, NULL);
  tessoradb_runtime_exchange_release_v1(exchange, NULL);
}

/* Opens a separate pair for the session round and the connection round, because the scenarios
   create tables of the same names each time. Both handles are open in either round, though only
   one is exercised. */
static void check_profile(uint32_t profile) {
  int which;
  for (which = 0; which < 2; ++which) {
    Opened opened = open_both(profile);
    Target target =
        which == 0 ? session_target(opened.session) : connection_target(opened.connection);
    check_change_summaries(&target);
    check_transact(&target);
    check_checkpoints(&target, profile);
    check_inspection(&target);
    check_status_records(&target);
    close_both(opened);
  }
}

/* A closed session can still be asked for its status until it is released, and here its connection
   has not been closed yet. That is why the status is read between the close and close_both, whose
   second close of the session is harmless. */
static void check_closed_session_status(void) {
  Opened opened = open_both(kWal);
  TessoraDbRuntimeSessionStatusV1 status;
  tessoradb_runtime_session_close_v1(opened.session, NULL);
  memset(&status, 0x5A, sizeof(status));
  if (tessoradb_runtime_session_status_v1(opened.session, &status, sizeof(status), NULL) != 0 ||
      status.open != 0 || status.closed != 1) {
    fail_check("status of a closed session", "not reported closed");
  }
  close_both(opened);
}

/* ---- Misuse table ------------------------------------------------------
   Each row runs against a session and against a connection. */

static Target misuse_target;

/* The row signature has room only for the error record, so the handle and export come from
   misuse_target. Each row breaks one argument and returns the export's code. */
static int32_t misuse_null_sql_view(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeBufferV1 rows;
  return misuse_target.execute(misuse_target.handle, NULL, &no_bindings, &rows, error);
}

static int32_t misuse_null_bindings_view(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeBytesV1 sql = text_view("SELECT 1");
  TessoraDbRuntimeBufferV1 rows;
  return misuse_target.execute(misuse_target.handle, &sql, NULL, &rows, error);
}

static int32_t misuse_null_mutation_bindings(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeBytesV1 sql = text_view("SELECT 1");
  TessoraDbRuntimeBufferV1 rows;
  uint64_t changes;
  uint32_t flag;
  int64_t rowid;
  return misuse_target.execute_mutation(misuse_target.handle, &sql, NULL, &rows, &changes, &flag,
                                        &rowid, error);
}

static int32_t misuse_null_inspection_view(TessoraDbRuntimeErrorV1* error) {
  uint32_t readonly;
  return misuse_target.statement_readonly(misuse_target.handle, NULL, &readonly, error);
}

static int32_t misuse_null_row_output(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeBytesV1 sql = text_view("SELECT 1");
  return misuse_target.execute(misuse_target.handle, &sql, &no_bindings, NULL, error);
}

/* Nothing is touched when one output is null. */
static int32_t misuse_null_mutation_output(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeBytesV1 sql = text_view("SELECT 1");
  /* The sevens stand for a caller's earlier contents. All of them must survive the refusal, unlike
     in the inspection rows below, where the other outputs are cleared. */
  TessoraDbRuntimeBufferV1 rows = {7, NULL, 7};
  uint32_t flag = 7;
  int64_t rowid = 7;
  int32_t code = misuse_target.execute_mutation(misuse_target.handle, &sql, &no_bindings, &rows,
                                                NULL, &flag, &rowid, error);
  /* Returning -1 when an output was touched makes the row fail, because the table expects code 18. */
  return rows.token == 7 && flag == 7 && rowid == 7 ? code : -1;
}

/* Apart from the null output these are the arguments check_transact sees accepted, so the refusal
   can only be about the output. */
static int32_t misuse_null_transact_output(TessoraDbRuntimeErrorV1* error) {
  return misuse_target.transact(misuse_target.handle, NULL, 0, 1, NULL, error);
}

/* The other outputs are cleared before a null one is refused. */
static int32_t misuse_null_info_output(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeBytesV1 sql = text_view("SELECT 1");
  uint32_t readonly = 7;
  int32_t code = misuse_target.statement_info(misuse_target.handle, &sql, &readonly, NULL, error);
  return readonly == 0 ? code : -1;
}

static int32_t misuse_null_metadata_output(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeBytesV1 sql = text_view("SELECT 1");
  uint32_t readonly = 7;
  uint32_t parameters = 7;
  int32_t code = misuse_target.statement_metadata(misuse_target.handle, &sql, &readonly,
                                                  &parameters, NULL, error);
  return readonly == 0 && parameters == 0 ? code : -1;
}

static int32_t misuse_null_pragma_output(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeBytesV1 sql = text_view("PRAGMA user_version");
  uint32_t present = 7;
  TessoraDbRuntimeBufferV1 name = {7, NULL, 7};
  int32_t code =
      misuse_target.statement_pragma(misuse_target.handle, &sql, &present, &name, NULL, error);
  return present == 0 && name.token == 0 ? code : -1;
}

static int32_t misuse_null_readonly_output(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeBytesV1 sql = text_view("SELECT 1");
  return misuse_target.statement_readonly(misuse_target.handle, &sql, NULL, error);
}

/* Follows the mutation rule, not the inspection one: the flag must still be 7 after the refusal. */
static int32_t misuse_null_last_insert_output(TessoraDbRuntimeErrorV1* error) {
  uint32_t present = 7;
  int32_t code = misuse_target.last_insert(misuse_target.handle, &present, NULL, error);
  return present == 7 ? code : -1;
}

static int32_t misuse_null_transaction_state_output(TessoraDbRuntimeErrorV1* error) {
  return misuse_target.transaction_state(misuse_target.handle, NULL, error);
}

/* The size is right for the record, so the null pointer is the only thing wrong. */
static int32_t misuse_null_checkpoint_result(TessoraDbRuntimeErrorV1* error) {
  return misuse_target.checkpoint(misuse_target.handle, NULL, 16, error);
}

/* A record of another size is left as it was. */
static int32_t misuse_checkpoint_status_size(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeCheckpointStatusV1 status;
  int32_t code;
  memset(&status, 0x5A, sizeof(status));
  /* The stated size is 8 less than the real one, so even a mistaken write of the stated size stays
     inside the record. Four bytes of 0x5A in the size field show that not even the header was
     written. */
  code = misuse_target.checkpoint_status(misuse_target.handle, &status, sizeof(status) - 8, error);
  return status.size == 0x5A5A5A5Au ? code : -1;
}

static int32_t misuse_null_prefetch_status(TessoraDbRuntimeErrorV1* error) {
  return misuse_target.prefetch_status(misuse_target.handle, NULL,
                                       sizeof(TessoraDbRuntimePrefetchStatusV1), error);
}

/* Each row holds a label, the call and the exact error text. Texts may repeat: statement_metadata
   reports a null output in the same words as statement_info. The row count is computed from the
   array, so a new row needs no other change. */
static const MisuseRow misuse_rows[] = {
    {"a null sql view", misuse_null_sql_view, "sql view is null"},
    {"a null bindings view", misuse_null_bindings_view, "bindings view is null"},
    {"a null bindings view of a mutation", misuse_null_mutation_bindings,
     "bindings view is null"},
    {"a null sql view to inspect", misuse_null_inspection_view, "sql view is null"},
    {"a null row output", misuse_null_row_output, "row output is null"},
    {"a null change count", misuse_null_mutation_output, "mutation output is null"},
    {"a null transaction row output", misuse_null_transact_output, "row output is null"},
    {"a null parameter count", misuse_null_info_output, "statement-info output is null"},
    {"a null column output", misuse_null_metadata_output, "statement-info output is null"},
    {"a null pragma value flag", misuse_null_pragma_output, "statement-pragma output is null"},
    {"a null readonly output", misuse_null_readonly_output, "statement-readonly output is null"},
    {"a null row id output", misuse_null_last_insert_output, "last-insert output is null"},
    {"a null transaction state", misuse_null_transaction_state_output,
     "transaction-state output is null"},
    {"a null checkpoint result", misuse_null_checkpoint_result,
     "checkpoint result output is null"},
    {"a checkpoint status of another size", misuse_checkpoint_status_size,
     "checkpoint status output has the wrong structure size"},
    {"a null prefetch status", misuse_null_prefetch_status, "prefetch status output is null"},
};

/* The static must be set before the table runs, since every row reads it. The suffix turns a label
   into, say, "a null sql view of a connection"; the longest suffix takes 17 bytes with its
   terminator, well within the buffer. */
static void run_misuse_rows(const Target* target) {
  char context[32];
  misuse_target = *target;
  snprintf(context, sizeof(context), " of a %s", target->name);
  check_misuse_rows(misuse_rows, sizeof(misuse_rows) / sizeof(misuse_rows[0]), context);
}

/* Goes from open handles to closed ones, since the misuse rows need a target whose only fault is
   the bad argument. The closed connection is a third handle, so the pair from open_both stays
   usable until the session itself is closed. */
static void check_misuse(void) {
  Opened opened = open_both(kWal);
  Target session = session_target(opened.session);
  Target connection = connection_target(opened.connection);
  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  run_misuse_rows(&session);
  run_misuse_rows(&connection);

  /* A closed connection, then a closed session and its connections. */
  {
    TessoraDbRuntimeAttachmentOptionsV1 attachment;
    uint64_t closed = 0;
    Target closed_connection;
    tessoradb_runtime_attachment_options_init_v1(&attachment);
    tessoradb_runtime_session_connect_v1(opened.session, &attachment, NULL, &closed, NULL);
    tessoradb_runtime_connection_close_v1(closed, NULL);
    closed_connection = connection_target(closed);
    {
      TessoraDbRuntimeBytesV1 sql = text_view("SELECT 1");
      TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
      uint32_t state = 7;
      /* The session is still open here, so the text has to name the connection as the closed one. */
      expect_error("execute on a closed connection",
                   closed_connection.execute(closed, &sql, &no_bindings, &rows, &error), &error,
                   18, "connection handle is closed");
      expect_error("transaction state of a closed connection",
                   closed_connection.transaction_state(closed, &state, &error), &error, 18,
                   "connection handle is closed");
      /* The output held 7 before the call, so it is cleared even when the handle is refused. */
      if (state != 0) fail_check("transaction state of a closed connection", "output not 0");
    }
    /* Left unreleased, this extra connection would keep close_both from releasing the session at
       the end. */
    tessoradb_runtime_connection_release_v1(closed, NULL);
  }
  tessoradb_runtime_session_close_v1(opened.session, NULL);
  {
    TessoraDbRuntimeBytesV1 sql = text_view("SELECT 1");
    TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
    expect_error("execute on a closed session",
                 session.execute(session.handle, &sql, &no_bindings, &rows, &error), &error, 18,
                 "session handle is closed");
    /* This connection was never closed itself, so the error names the session instead. */
    expect_error("execute on a connection of a closed session",
                 connection.execute(connection.handle, &sql, &no_bindings, &rows, &error), &error,
                 18, "session handle is closed");
  }
  close_both(opened);
}

/* Stops with 1 when there is no scratch directory, as every check opens its databases beneath it.
   Otherwise all groups run in turn and finish() supplies the exit code. */
int main(void) {
  if (!make_scratch_base("sql-exports")) {
    fprintf(stderr, "no scratch directory\n");
    return 1;
  }
  check_profile(kRollback);
  check_profile(kWal);
  check_closed_session_status();
  check_prefetch_status_of_sparse_sessions();
  check_misuse();
  return finish();
}
