/* Two clients syncing through one bucket directory with nothing but the C
   interface: each session over a directory of its own, rows written and
   read through the session's SQL exports, publications made step by step
   and as asynchronous operations, conflicts reported to the loser; then both
   reopened as sparse sessions following the bucket's head, each under an
   automatic-sync driver, one's write reaching the other with no sync call. */
#define _XOPEN_SOURCE 700

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "c_host_checks.h"

/* Passed as the limit on how many commits to prepare, in the stepwise and the asynchronous path
   alike, so a publication here takes in the whole pending history. */
#define ALL_COMMITS UINT64_MAX

static void check(int condition, const char* what) {
  if (!condition) fail_check(what, "condition does not hold");
}

/* Reads the token out of the record before the init call resets it; the other way round the
   message buffer would have no handle left to release it by. Used where an error is expected and
   the record is to be reused, as in the retry loops. */
static void forget_message(TessoraDbRuntimeErrorV1* error) {
  tessoradb_runtime_buffer_release_v1(error->message.token, NULL);
  tessoradb_runtime_error_init_v1(error);
}

static int all_zero(const uint8_t* bytes, size_t length) {
  size_t i;
  for (i = 0; i < length; ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

/* Serves two ends: a prepared record for a call to fill, and the reference value that
   nothing_to_publish compares whole records against. */
static TessoraDbRuntimeSyncOutcomeV1 empty_outcome(void) {
  TessoraDbRuntimeSyncOutcomeV1 record;
  tessoradb_runtime_sync_outcome_init_v1(&record);
  return record;
}

/* ---- Scratch directories ----------------------------------------------- */

static void scratch_path(char* path, size_t size, const char* name) {
  snprintf(path, size, "%s/%s", scratch_base, name);
}

/* ---- Sessions, SQL and the exchange -------------------------------------- */

static TessoraDbRuntimeErrorV1 error;

/* The mkdir fails on a directory that exists, so a name can be used once per run, and sessions and
   buckets share the one namespace under scratch_base. The name doubles as the client id, which is
   why reopen_following needs nothing more than the same name to come back as the same client. */
static uint64_t open_session(const char* name) {
  char root[300];
  TessoraDbRuntimeOpenOptionsV1 options;
  uint64_t session = 0;
  scratch_path(root, sizeof(root), name);
  if (mkdir(root, 0700) != 0) fail_check("scratch directory", root);
  tessoradb_runtime_open_options_init_v1(&options);
  options.root_data = root;
  options.root_length = strlen(root);
  options.client_id_data = name;
  options.client_id_length = strlen(name);
  expect_ok("open session", tessoradb_runtime_session_open_v1(&options, &session, &error), &error);
  return session;
}

/* Closing and releasing are two calls: the first ends the exchange, the second gives up the
   handle, so the release has to come last. close_session follows the same order. */
static void close_exchange(uint64_t exchange) {
  expect_ok("close exchange", tessoradb_runtime_exchange_close_v1(exchange, &error), &error);
  expect_ok("release exchange", tessoradb_runtime_exchange_release_v1(exchange, &error), &error);
}

static void close_session(uint64_t session) {
  expect_ok("close session", tessoradb_runtime_session_close_v1(session, &error), &error);
  expect_ok("release session", tessoradb_runtime_session_release_v1(session, &error), &error);
}

/* An exchange over a new bucket directory of that name. */
static uint64_t open_exchange(const char* name) {
  char root[300];
  TessoraDbRuntimeExchangeOptionsV1 options;
  TessoraDbRuntimeBytesV1 view;
  uint64_t exchange = 0;
  scratch_path(root, sizeof(root), name);
  if (mkdir(root, 0700) != 0) fail_check("bucket directory", root);
  tessoradb_runtime_exchange_options_init_v1(&options);
  view.data = (const uint8_t*)root;
  view.length = strlen(root);
  expect_ok("open exchange",
            tessoradb_runtime_exchange_open_filesystem_v1(&options, &view, &exchange, &error),
            &error);
  return exchange;
}

/* Runs one statement; its rows are dropped. Returns the call's code. */
static int32_t run_sql(uint64_t session, const char* sql) {
  TessoraDbRuntimeBytesV1 text;
  TessoraDbRuntimeBytesV1 none = {NULL, 0};
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  int32_t code;
  text.data = (const uint8_t*)sql;
  text.length = strlen(sql);
  code = tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, &error);
  /* The release gets NULL for its error record, so the shared record still holds what the execute
     call reported when the caller looks at it. Rows that were never filled in keep token 0, which
     is passed here as well. */
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);
  return code;
}

static void execute(uint64_t session, const char* sql) {
  /* The call runs while the arguments are being evaluated, so the shared record is already filled
     in when expect_ok reads it. The SQL text itself is the label of a failure. */
  expect_ok(sql, run_sql(session, sql), &error);
}

/* Returns 64 bits although it reads four bytes: read_u64 shifts the result left by 32, which would
   be undefined on a 32-bit type. The casts before the shifts likewise keep a first byte of 0x80 or
   more from running into the sign bit of an int. */
static uint64_t read_u32(const uint8_t* bytes) {
  return ((uint64_t)bytes[0] << 24) | ((uint64_t)bytes[1] << 16) | ((uint64_t)bytes[2] << 8) |
         (uint64_t)bytes[3];
}

static uint64_t read_u64(const uint8_t* bytes) {
  return (read_u32(bytes) << 32) | read_u32(bytes + 4);
}

/* The single text cell a query answers, copied into `out` ("" when the
   rows are not one row of one text). The rows come as "SVR2": magic, u32
   column count, names as u32 length and bytes, u32 row count, then per row
   a u32 cell count and tagged values (text: 'T', u64 length, bytes), all
   big-endian. */
static void query_text(uint64_t session, const char* sql, char* out, size_t size) {
  TessoraDbRuntimeBytesV1 text;
  TessoraDbRuntimeBytesV1 none = {NULL, 0};
  TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
  const uint8_t* at;
  const uint8_t* end;
  uint64_t columns;
  uint64_t length;
  /* Set before anything can fail, so the caller has a valid empty string after a failed call or
     malformed rows, and expect_text can compare it without a check of its own. */
  out[0] = '\0';
  text.data = (const uint8_t*)sql;
  text.length = strlen(sql);
  if (!expect_ok(sql, tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, &error),
                 &error)) {
    return;
  }
  at = rows.data;
  end = rows.data + rows.length;
  /* Twelve bytes is the least a result can have: the magic, a column count and a row count, four
     bytes each. With that known, the column count can be read without a further test. */
  if (rows.length < 12 || memcmp(at, "SVR2", 4) != 0) goto malformed;
  columns = read_u32(at + 4);
  at += 8;
  for (; columns > 0; --columns) {
    if (end - at < 4) goto malformed;
    length = read_u32(at);
    /* The length from the buffer is compared with what remains, rather than added to the pointer
       first, so a huge length is refused instead of carrying the pointer past the end. */
    if ((uint64_t)(end - at - 4) < length) goto malformed;
    at += 4 + length;
  }
  /* One row count and one cell count, both of which must be 1. For a column named v holding a-ten,
     the parse goes 8 bytes of header, 5 of name, 8 of counts, 9 of tag and length, then 5 of text:
     35 bytes in all. */
  if (end - at < 8 || read_u32(at) != 1 || read_u32(at + 4) != 1) goto malformed;
  at += 8;
  if (end - at < 9 || at[0] != 'T') goto malformed;
  length = read_u64(at + 1);
  at += 9;
  /* A length equal to `size` is refused too, because the terminator needs a byte of its own: a
     256-byte buffer takes a text of 255 bytes at most. */
  if ((uint64_t)(end - at) < length || length >= size) goto malformed;
  memcpy(out, at, (size_t)length);
  out[length] = '\0';
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);
  return;
malformed:
  /* The buffer was handed over by a call that succeeded, so this path has to release it just as
     the normal return does. */
  fail_check(sql, "rows are not one text cell");
  tessoradb_runtime_buffer_release_v1(rows.token, NULL);
}

static void expect_text(uint64_t session, const char* sql, const char* expected) {
  char text[256];
  query_text(session, sql, text, sizeof(text));
  if (strcmp(text, expected) != 0) {
    fprintf(stderr, "%s: \"%s\", expected \"%s\"\n", sql, text, expected);
    fail_check(sql, "unexpected rows");
  }
}

static TessoraDbRuntimeBranchStatusV1 branch_status(uint64_t session) {
  TessoraDbRuntimeBranchStatusV1 status;
  tessoradb_runtime_branch_status_init_v1(&status);
  expect_ok("branch status",
            tessoradb_runtime_session_branch_status_v1(session, &status, sizeof(status), &error),
            &error);
  return status;
}

/* ---- Stepwise sync --------------------------------------------------------- */

/* Prepares every pending commit and publishes it; the outcome record. */
static TessoraDbRuntimeSyncOutcomeV1 publish(uint64_t session, uint64_t exchange,
                                             uint64_t* prepared) {
  TessoraDbRuntimeSyncOutcomeV1 outcome = empty_outcome();
  *prepared = 0;
  /* Preparing fixes which commits go out and touches no bucket; the exchange is first involved in
     the execute call below. */
  expect_ok("prepare sync",
            tessoradb_runtime_session_prepare_sync_v1(session, ALL_COMMITS, prepared, &error),
            &error);
  check(*prepared != 0, "something to publish");
  expect_ok("execute sync",
            tessoradb_runtime_exchange_execute_v1(exchange, *prepared, &outcome,
                                                  (uint32_t)sizeof(outcome), &error),
            &error);
  return outcome;
}

/* Publishes and applies; the publication's record. */
static TessoraDbRuntimeSyncOutcomeV1 publish_and_apply(uint64_t session, uint64_t exchange) {
  uint64_t prepared = 0;
  uint32_t applied = 0;
  TessoraDbRuntimeSyncOutcomeV1 outcome = publish(session, exchange, &prepared);
  TessoraDbRuntimeBranchStatusV1 status;
  /* Kind 1 is a publication and kind 2 a conflict. An outcome of kind 2 cannot be applied, so this
     helper suits callers whose session already rests on the bucket's head. */
  check(outcome.kind == 1, "published");
  check(outcome.reason.token == 0, "a publication has no reason");
  expect_ok("apply sync",
            tessoradb_runtime_session_apply_sync_v1(session, outcome.outcome, &applied, &error),
            &error);
  check(applied == 1, "applied");
  /* Publishing alone does not move the session. It is the apply that makes the published revision
     its base and takes the commits off the pending list, so the status is read after it. */
  status = branch_status(session);
  check(status.base_revision_present == 1, "a base after the apply");
  check(memcmp(status.base_revision, outcome.revision, 32) == 0,
        "the base is the published revision");
  check(status.pending_commit_count == 0, "nothing left pending");
  expect_ok("release prepared", tessoradb_runtime_prepared_release_v1(prepared, &error), &error);
  expect_ok("release outcome", tessoradb_runtime_outcome_release_v1(outcome.outcome, &error),
            &error);
  /* The record is returned by value after its outcome token has been released. The revisions,
     flags and counts in it stay usable, since they lie in the record itself; `outcome` must not be
     passed to another call. */
  return outcome;
}

/* ---- Asynchronous operations ----------------------------------------------- */

typedef struct Status {
  uint32_t state;
  uint32_t has_prepared;
  uint64_t prepared;
  uint64_t outcome;
} Status;

static Status poll_operation(uint64_t operation) {
  TessoraDbRuntimeSyncOperationStatusV1 record;
  Status status;
  expect_ok("poll",
            tessoradb_runtime_sync_operation_poll_v1(operation, &record, sizeof(record), &error),
            &error);
  status.state = record.state;
  status.has_prepared = record.has_prepared;
  status.prepared = record.prepared;
  status.outcome = record.outcome;
  return status;
}

/* Compares all four fields at once, so a check also catches a token that turns up too early or
   changes between two states. */
static int status_is(Status status, uint32_t state, uint32_t has_prepared, uint64_t prepared,
                     uint64_t outcome) {
  return status.state == state && status.has_prepared == has_prepared &&
         status.prepared == prepared && status.outcome == outcome;
}

/* Starting also prepares the pending commits. With none pending the call still succeeds and gives
   a handle, and the lack of a prepared publication shows up in the polled status instead. */
static uint64_t start_operation(uint64_t session) {
  uint64_t operation = 0;
  expect_ok("start sync",
            tessoradb_runtime_session_start_sync_v1(session, ALL_COMMITS, &operation, &error),
            &error);
  check(operation != 0, "an operation handle");
  return operation;
}

/* May be called again on a completed operation and then gives the same record. For a publication
   completing also applies it to the session; for a conflict it leaves the tokens in place for a
   rebase. */
static TessoraDbRuntimeSyncOutcomeV1 complete_operation(uint64_t operation) {
  TessoraDbRuntimeSyncOutcomeV1 record = empty_outcome();
  expect_ok(
      "complete",
      tessoradb_runtime_sync_operation_complete_v1(operation, &record, sizeof(record), &error),
      &error);
  return record;
}

/* Walks an operation with no commits behind it through states 1, 2 and 3. main runs this last on
   the shared bucket, which by then has a head, so the empty record also shows that an idle
   exchange reports neither a revision nor a remote head. */
static void nothing_to_publish(uint64_t exchange) {
  uint64_t session = open_session("idle");
  uint64_t operation = start_operation(session);
  TessoraDbRuntimeSyncOutcomeV1 empty = empty_outcome();
  TessoraDbRuntimeSyncOutcomeV1 exchanged = empty_outcome();
  TessoraDbRuntimeSyncOutcomeV1 completed;
  TessoraDbRuntimeSyncOutcomeV1 again;

  check(status_is(poll_operation(operation), 1, 0, 0, 0), "awaiting with nothing prepared");
  expect_ok("exchange",
            tessoradb_runtime_sync_operation_exchange_v1(operation, exchange, &exchanged,
                                                         sizeof(exchanged), &error),
            &error);
  /* Compared over the whole record rather than field by field, so that a stray flag, token or
     revision byte would be noticed. */
  check(memcmp(&exchanged, &empty, sizeof(empty)) == 0, "the empty record");
  check(status_is(poll_operation(operation), 2, 0, 0, 0), "exchanged without an outcome");
  completed = complete_operation(operation);
  check(memcmp(&completed, &empty, sizeof(empty)) == 0, "completed with the empty record");
  check(status_is(poll_operation(operation), 3, 0, 0, 0), "completed");
  again = complete_operation(operation);
  check(memcmp(&again, &completed, sizeof(completed)) == 0, "the same bytes again");
  expect_ok("release", tessoradb_runtime_sync_operation_release_v1(operation, &error), &error);
  /* The handle is dead after the first release, and using it again must give code 18 with this
     message rather than succeed quietly. */
  expect_error("release twice", tessoradb_runtime_sync_operation_release_v1(operation, &error),
               &error, 18, "sync-operation handle is invalid or released");
  close_session(session);
}

/* What one racing thread needs and what it leaves behind. Each racer has its own error and outcome
   record, because the file's shared `error` would be written by both threads at once. The results
   are read after the join. */
typedef struct Racer {
  uint64_t operation;
  uint64_t exchange;
  pthread_barrier_t* barrier;
  int32_t code;
  TessoraDbRuntimeSyncOutcomeV1 record;
  TessoraDbRuntimeErrorV1 error;
} Racer;

static void* race_exchange(void* argument) {
  Racer* racer = (Racer*)argument;
  racer->record = empty_outcome();
  tessoradb_runtime_error_init_v1(&racer->error);
  /* The records are set up before the wait so that nothing but the exchange call follows it, which
     brings the two calls as close together as possible. */
  pthread_barrier_wait(racer->barrier);
  racer->code = tessoradb_runtime_sync_operation_exchange_v1(
      racer->operation, racer->exchange, &racer->record, sizeof(racer->record), &racer->error);
  return NULL;
}

/* Two threads exchange one operation at once: one publishes; the other is
   refused as overlapping the running exchange or as coming after it. */
static void racing_exchanges(uint64_t exchange) {
  uint64_t session = open_session("racer");
  uint64_t operation;
  pthread_barrier_t barrier;
  pthread_t threads[2];
  Racer racers[2];
  Racer* winner;
  Racer* loser;
  Status status;
  TessoraDbRuntimeSyncOutcomeV1 completed;
  int i;

  execute(session, "CREATE TABLE r(x)");
  operation = start_operation(session);
  status = poll_operation(operation);
  check(status.state == 1 && status.has_prepared == 1 && status.prepared != 0, "prepared");
  pthread_barrier_init(&barrier, NULL, 2);
  for (i = 0; i < 2; ++i) {
    racers[i].operation = operation;
    racers[i].exchange = exchange;
    racers[i].barrier = &barrier;
    pthread_create(&threads[i], NULL, race_exchange, &racers[i]);
  }
  for (i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
  /* Both threads have been joined by now, so neither can still be inside the wait. The barrier and
     the racers live on this function's stack, which is another reason the joins must come first. */
  pthread_barrier_destroy(&barrier);

  /* Picks the roles without assuming that the race went well. If both calls succeeded, the loser
     has code 0; if both failed, the winner has a nonzero code. The check that follows fails either
     way. */
  winner = racers[0].code == 0 ? &racers[0] : &racers[1];
  loser = winner == &racers[0] ? &racers[1] : &racers[0];
  check(winner->code == 0 && loser->code == 18, "one exchange runs");
  /* Which message appears depends on timing: the first when the calls overlap, the second when the
     winner had finished before the loser got in. Both are correct, so the test must accept either. */
  check(message_is(&loser->error, "sync operation already has an active exchange") ||
            message_is(&loser->error, "sync operation already has an exchange outcome"),
        "the other is refused");
  forget_message(&loser->error);
  /* The bucket was empty: this publication is the first. */
  check(winner->record.kind == 1 && winner->record.has_base_revision == 0, "published");
  /* The refused call must leave the operation as the winner made it: the same prepared token as
     before the race, and the winner's outcome token. */
  check(status_is(poll_operation(operation), 2, 1, status.prepared, winner->record.outcome),
        "exchanged with the winner's outcome");
  completed = complete_operation(operation);
  check(memcmp(&completed, &winner->record, sizeof(completed)) == 0, "completed the same");
  check(branch_status(session).pending_commit_count == 0, "applied");
  expect_ok("release", tessoradb_runtime_sync_operation_release_v1(operation, &error), &error);
  /* The operation owns its prepared token and releases it with itself. Callers that drive an
     operation therefore do not release that token separately, unlike those that called
     prepare_sync. */
  expect_error("prepared token gone",
               tessoradb_runtime_prepared_release_v1(status.prepared, &error), &error, 18,
               "prepared-sync token is invalid or released");
  close_session(session);
}

/* ---- Rebases ---------------------------------------------------------------- */

/* What a rebase-details buffer holds, read back: the magic, the sizes of its
   three transaction-id lists and its quarantine records, and the first
   record's error name. All integers big-endian; strings and byte strings as
   a u64 length and the bytes. */
typedef struct Details {
  char magic[5];
  uint64_t remote;
  uint64_t replayed;
  uint64_t quarantined;
  uint64_t extra;
  char first_error_name[128];
  int well_formed;
} Details;

/* A cursor with a lasting failure flag: once a read runs past the end, `ok` stays 0 and later
   reads give nothing. read_details can thus read straight through and judge the result once, at
   the end. */
typedef struct Reader {
  const uint8_t* at;
  const uint8_t* end;
  int ok;
} Reader;

static const uint8_t* take(Reader* reader, uint64_t length) {
  const uint8_t* start = reader->at;
  /* Compares against the bytes that remain, so even a length near the top of the u64 range cannot
     wrap the pointer. A length of 0 succeeds and gives a non-null pointer as long as `ok` holds. */
  if (!reader->ok || (uint64_t)(reader->end - reader->at) < length) {
    reader->ok = 0;
    return NULL;
  }
  reader->at += length;
  return start;
}

static uint64_t take_u64(Reader* reader) {
  const uint8_t* bytes = take(reader, 8);
  return bytes != NULL ? read_u64(bytes) : 0;
}

/* Skips one string or byte string; its length. */
static uint64_t skip_string(Reader* reader) {
  uint64_t length = take_u64(reader);
  take(reader, length);
  /* This is the length as declared, even when the bytes were not there. In that case `ok` has been
     cleared, and well_formed comes out false. */
  return length;
}

static uint64_t skip_string_list(Reader* reader) {
  uint64_t count = take_u64(reader);
  uint64_t i;
  /* The test of `ok` ends the loop at the first short read; without it a damaged count could keep
     it turning over an exhausted buffer. */
  for (i = 0; i < count && reader->ok; ++i) skip_string(reader);
  return count;
}

static Details read_details(const TessoraDbRuntimeBufferV1* buffer) {
  Details details;
  Reader reader;
  uint64_t i;
  /* Zeroing also supplies the terminators: magic has a fifth byte for one, and first_error_name is
     copied below without one. It is also what leaves the counts at 0 if the reading stops early. */
  memset(&details, 0, sizeof(details));
  reader.at = buffer->data;
  reader.end = buffer->data + buffer->length;
  reader.ok = buffer->data != NULL;
  if (take(&reader, 4) != NULL) memcpy(details.magic, buffer->data, 4);
  details.remote = skip_string_list(&reader);
  details.replayed = skip_string_list(&reader);
  details.quarantined = take_u64(&reader);
  /* With empty strings and no statements, an SVQ1 record takes 45 bytes: 8 for the sequence, 1 and
     4 for the error code, 8 for each of three string lengths and 8 for the statement count. */
  for (i = 0; i < details.quarantined && reader.ok; ++i) {
    uint64_t statements;
    uint64_t name_length;
    const uint8_t* name;
    take_u64(&reader); /* sequence */
    take(&reader, 1);  /* error-code flag */
    take(&reader, 4);  /* error code */
    name_length = take_u64(&reader);
    name = take(&reader, name_length);
    /* A name of 128 bytes or more is left out rather than cut, so first_error_name stays empty for
       it while the rest of the record is still read. */
    if (i == 0 && name != NULL && name_length < sizeof(details.first_error_name)) {
      memcpy(details.first_error_name, name, (size_t)name_length);
    }
    skip_string(&reader); /* error message */
    skip_string(&reader); /* transaction id */
    statements = take_u64(&reader);
    for (; statements > 0 && reader.ok; --statements) {
      skip_string(&reader); /* SQL */
      skip_string(&reader); /* parameters */
    }
    /* SVQ2 differs from SVQ1 by one more byte string at the end of each quarantine record. It has
       to be skipped here, inside the loop, or the next record would be read from the wrong place. */
    if (strcmp(details.magic, "SVQ2") == 0) check(skip_string(&reader) > 0, "encoded recipe");
  }
  details.extra = skip_string_list(&reader);
  /* The buffer must be used up exactly, so bytes left over are as wrong as bytes missing. With all
     lists empty that means 36 bytes: the magic and four counts of 8. */
  details.well_formed = reader.ok && reader.at == reader.end &&
                        (strcmp(details.magic, "SVQ1") == 0 || strcmp(details.magic, "SVQ2") == 0);
  return details;
}

/* Applies the prepared rebase and releases it; the result, whose details
   were read into *details (counts checked against the record) and
   released. */
static TessoraDbRuntimeRebaseResultV1 apply_rebase(uint64_t session, uint64_t rebase,
                                                   Details* details) {
  TessoraDbRuntimeRebaseResultV1 result;
  tessoradb_runtime_rebase_result_init_v1(&result);
  /* Cleared before the call, because on failure this function returns early and the caller goes on
     to look at the magic and the error name. */
  memset(details, 0, sizeof(*details));
  if (!expect_ok("apply rebase",
                 tessoradb_runtime_session_apply_rebase_v1(session, rebase, &result,
                                                           (uint32_t)sizeof(result), &error),
                 &error)) {
    return result;
  }
  *details = read_details(&result.details);
  /* Everything is read out of the details before the buffer is released. The returned result still
     carries the old token, so callers may use its counts and revision but not its details. */
  check(details->well_formed, "rebase details are well formed");
  check(details->remote == result.remote_transaction_count, "remote count");
  check(details->replayed == result.replayed_transaction_count, "replayed count");
  check(details->quarantined == result.quarantined_count, "quarantine count");
  check(details->extra == result.extra_transaction_count, "fourth list count");
  expect_ok("release details", tessoradb_runtime_buffer_release_v1(result.details.token, &error),
            &error);
  expect_ok("release rebase", tessoradb_runtime_rebase_release_v1(rebase, &error), &error);
  return result;
}

/* A fresh or lagging session brought onto the bucket's head. */
static TessoraDbRuntimeRebaseResultV1 resync(uint64_t session, uint64_t exchange) {
  uint64_t rebase = 0;
  Details details;
  expect_ok("prepare resync",
            tessoradb_runtime_session_prepare_resync_v1(session, exchange, &rebase, &error),
            &error);
  check(rebase != 0, "a prepared resync");
  return apply_rebase(session, rebase, &details);
}

/* ---- Two clients ------------------------------------------------------------ */

static void two_clients(uint64_t exchange) {
  uint64_t a = open_session("a");
  uint64_t b = open_session("b");
  uint64_t prepared = 0;
  uint64_t rebase = 0;
  uint64_t operation;
  /* Starts at 7 so that the later check for 0 proves something: the refused apply must have
     written the 0 itself. */
  uint32_t applied = 7;
  uint64_t cleared = 0;
  Status status;
  Details details;
  TessoraDbRuntimeSyncOutcomeV1 first;
  TessoraDbRuntimeSyncOutcomeV1 second;
  TessoraDbRuntimeSyncOutcomeV1 lost;
  TessoraDbRuntimeSyncOutcomeV1 third;
  TessoraDbRuntimeSyncOutcomeV1 completed;
  TessoraDbRuntimeRebaseResultV1 result;

  execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
  execute(a, "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  first = publish_and_apply(a, exchange);
  check(first.has_base_revision == 0, "the first publication has no base");
  check(all_zero(first.base_revision, 32), "an absent base is zero");
  /* The CREATE and the INSERT ran as separate statements, each its own commit, which makes at
     least two. */
  check(first.transaction_count >= 2, "both commits published");

  /* B, fresh, takes A's rows from the bucket. */
  result = resync(b, exchange);
  check(memcmp(result.revision, first.revision, 32) == 0, "B rests on A's publication");
  check(result.quarantined_count == 0, "nothing quarantined");
  /* The ordering sits in the subquery so that the values reach group_concat by key and the
     expected text does not depend on the order of storage. */
  expect_text(b, "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY x)", "one,two");

  execute(a, "INSERT INTO t VALUES (3, 'three')");
  second = publish_and_apply(a, exchange);
  check(second.has_base_revision == 1, "the second publication has a base");
  check(memcmp(second.base_revision, first.revision, 32) == 0, "it builds on the first");

  /* B's own commit, made before it saw A's second publication, loses. */
  execute(b, "INSERT INTO t VALUES (4, 'four')");
  /* `prepared` and lost.outcome are both kept past this point because the rebase is prepared from
     the pair; they are released once it has been applied. */
  lost = publish(b, exchange, &prepared);
  check(lost.kind == 2, "a conflict");
  check(lost.outcome != 0, "a conflict has its token");
  check(all_zero(lost.revision, 32), "a conflict has no revision");
  check(lost.has_remote_revision == 1, "the remote head was seen");
  check(memcmp(lost.remote_revision, second.revision, 32) == 0, "the remote head is A's");
  check(lost.reason.token != 0 && lost.reason.length > 0, "a conflict has a reason");
  expect_ok("release reason", tessoradb_runtime_buffer_release_v1(lost.reason.token, &error),
            &error);
  expect_error("apply a conflict",
               tessoradb_runtime_session_apply_sync_v1(b, lost.outcome, &applied, &error), &error,
               18, "a conflict outcome cannot be applied");
  check(applied == 0, "nothing applied");

  /* The rebase puts B's commit on top of A's and B publishes it. */
  expect_ok("prepare rebase",
            tessoradb_runtime_session_prepare_rebase_v1(b, exchange, prepared, lost.outcome,
                                                        &rebase, &error),
            &error);
  result = apply_rebase(b, rebase, &details);
  check(memcmp(result.revision, second.revision, 32) == 0, "rebased onto A's head");
  /* Replaying turns B's commit into one that builds on the second revision. It is still pending
     afterwards, which is why publish_and_apply has something to send. */
  check(result.replayed_transaction_count >= 1, "B's commit replayed");
  check(result.quarantined_count == 0 && strcmp(details.magic, "SVQ1") == 0, "none quarantined");
  expect_ok("release prepared", tessoradb_runtime_prepared_release_v1(prepared, &error), &error);
  expect_ok("release outcome", tessoradb_runtime_outcome_release_v1(lost.outcome, &error), &error);
  third = publish_and_apply(b, exchange);
  check(memcmp(third.base_revision, second.revision, 32) == 0, "B builds on A's head");
  expect_text(b, "SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY x)",
              "one,two,three,four");

  /* A takes B's publication, then both write key 10; A publishes first, and
     B's operation loses and its rebase sets B's insert aside. */
  resync(a, exchange);
  execute(b, "INSERT INTO t VALUES (10, 'b-ten')");
  execute(a, "INSERT INTO t VALUES (10, 'a-ten')");
  publish_and_apply(a, exchange);
  operation = start_operation(b);
  lost = empty_outcome();
  expect_ok("exchange",
            tessoradb_runtime_sync_operation_exchange_v1(operation, exchange, &lost, sizeof(lost),
                                                         &error),
            &error);
  check(lost.kind == 2, "the operation lost");
  /* The conflict's reason is handed out in the exchange's record and again in the completed one,
     so the test releases it for both. */
  tessoradb_runtime_buffer_release_v1(lost.reason.token, NULL);
  completed = complete_operation(operation);
  check(completed.kind == 2 && completed.outcome == lost.outcome, "completed with the conflict");
  tessoradb_runtime_buffer_release_v1(completed.reason.token, NULL);
  /* Completing an operation that lost does not use up its tokens: the status still offers the
     prepared and outcome tokens that the rebase needs. */
  status = poll_operation(operation);
  check(status.state == 3 && status.prepared != 0 && status.outcome == lost.outcome,
        "the conflict's tokens");
  expect_ok("prepare rebase from the operation",
            tessoradb_runtime_session_prepare_rebase_v1(b, exchange, status.prepared,
                                                        status.outcome, &rebase, &error),
            &error);
  result = apply_rebase(b, rebase, &details);
  /* B's insert of key 10 cannot be replayed over A's row with the same primary key. The rebase as
     a whole still succeeds; the commit that failed is set aside with its error, and A's value
     stands. */
  check(result.quarantined_count == 1, "the duplicate key is quarantined");
  check(details.first_error_name[0] != '\0', "the quarantine names its error");
  if (strcmp(details.magic, "SVQ2") != 0) fail_check("quarantine details", details.magic);
  /* Has to wait until the rebase is done, since the tokens it was prepared from belong to the
     operation. */
  expect_ok("release", tessoradb_runtime_sync_operation_release_v1(operation, &error), &error);
  expect_text(b, "SELECT v FROM t WHERE x = 10", "a-ten");
  expect_ok("clear quarantines",
            tessoradb_runtime_session_clear_quarantines_v1(b, &cleared, &error), &error);
  check(cleared == 1, "one quarantine cleared");

  /* The directories stay on disk, and drivers_follow_the_head opens them again under the same
     names. */
  close_session(a);
  close_session(b);
}

/* ---- Drivers ------------------------------------------------------------------ */

/* One of the two clients again, over its own directory, now a sparse session
   following the bucket's head: bound to the exchange, so automatic sync may
   drive it. */
static uint64_t reopen_following(const char* name, uint64_t exchange) {
  char root[300];
  TessoraDbRuntimeOpenOptionsV1 options;
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  TessoraDbRuntimeSparseOptionsV1 sparse;
  uint64_t session = 0;
  scratch_path(root, sizeof(root), name);
  tessoradb_runtime_open_options_init_v1(&options);
  options.root_data = root;
  options.root_length = strlen(root);
  options.client_id_data = name;
  options.client_id_length = strlen(name);
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  tessoradb_runtime_sparse_options_init_v1(&sparse);
  expect_ok("reopen following the head",
            tessoradb_runtime_session_open_sparse_v1(&options, &attachment, &sparse, exchange,
                                                     &session, &error),
            &error);
  return session;
}

/* Automatic mode at the default timers, then a driver over the session. */
static uint64_t start_driver(uint64_t session) {
  TessoraDbRuntimeSyncPolicyV1 policy;
  uint64_t driver = 0;
  tessoradb_runtime_sync_policy_init_v1(&policy);
  expect_ok("automatic policy",
            tessoradb_runtime_session_set_sync_policy_v1(session, &policy, &error), &error);
  expect_ok("start driver", tessoradb_auto_sync_driver_start_v1(session, &driver, &error), &error);
  check(driver != 0, "a driver handle");
  return driver;
}

static TessoraDbAutoSyncDriverStatusV1 driver_status(uint64_t driver) {
  TessoraDbAutoSyncDriverStatusV1 status;
  tessoradb_auto_sync_driver_status_init_v1(&status);
  expect_ok("driver status",
            tessoradb_auto_sync_driver_status_v1(driver, &status, sizeof(status), &error), &error);
  /* The message buffer is given back at once, so the returned status is good for its state and
     session but not for its message. */
  tessoradb_runtime_buffer_release_v1(status.failure_message.token, NULL);
  return status;
}

static TessoraDbRuntimeAutoSyncStatusV1 auto_sync_status(uint64_t session) {
  TessoraDbRuntimeAutoSyncStatusV1 status;
  tessoradb_runtime_auto_sync_status_init_v1(&status);
  expect_ok("automatic-sync status",
            tessoradb_runtime_session_auto_sync_status_v1(session, &status, sizeof(status), &error),
            &error);
  /* A status may carry up to three buffers. All are released here, so callers can poll freely and
     read the mode and the cycle counts without owning anything. */
  tessoradb_runtime_buffer_release_v1(status.error.token, NULL);
  tessoradb_runtime_buffer_release_v1(status.conflict_reason.token, NULL);
  tessoradb_runtime_buffer_release_v1(status.pull_details.token, NULL);
  return status;
}

/* Uses the monotonic clock so that a change to the system's time can neither cut a deadline short
   nor stretch it. */
static double seconds_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* The count of rows `sql` finds on the session, polled until it is
   `expected` or the deadline passes; a call that meets the driver's cycle
   (code 20) is retried. The last count seen. */
static uint64_t poll_count(uint64_t session, const char* sql, uint64_t expected, double seconds) {
  double deadline = seconds_now() + seconds;
  /* No real count reaches this value, so it tells the caller that no readable answer came back at
     all. */
  uint64_t seen = UINT64_MAX;
  for (;;) {
    TessoraDbRuntimeBytesV1 text;
    TessoraDbRuntimeBytesV1 none = {NULL, 0};
    TessoraDbRuntimeBufferV1 rows = {0, NULL, 0};
    int32_t code;
    text.data = (const uint8_t*)sql;
    text.length = strlen(sql);
    code = tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, &error);
    if (code == 0) {
      /* "SVR2", one column named by the query, one row of one integer:
         'I' and a big-endian u64. */
      const uint8_t* end = rows.data + rows.length;
      const uint8_t* at = rows.data + 8;
      if (rows.length >= 12 && memcmp(rows.data, "SVR2", 4) == 0 && read_u32(rows.data + 4) == 1) {
        at += 4 + read_u32(at);
        /* Seventeen bytes are what must follow the column name: a row count and a cell count of 4
           each, the tag, and the 8-byte integer. Rows of another shape leave `seen` as it was, and
           the polling goes on. */
        if (end - at >= 17 && read_u32(at) == 1 && read_u32(at + 4) == 1 && at[8] == 'I') {
          seen = read_u64(at + 9);
        }
      }
      tessoradb_runtime_buffer_release_v1(rows.token, NULL);
    } else {
      /* Code 20 is the expected meeting with a running cycle and is passed over in silence;
         another code is reported, though the loop still runs on to its deadline. */
      if (code != 20) expect_ok(sql, code, &error);
      forget_message(&error);
    }
    /* Tested after the query, so the query runs at least once however short the time allowed, and
       a count that arrives just at the deadline still counts. */
    if (seen == expected || seconds_now() > deadline) return seen;
    {
      struct timespec pause = {0, 5000000};
      nanosleep(&pause, NULL);
    }
  }
}

/* A write on a session under a driver: a call that meets the driver's cycle
   (code 20) is retried. */
static void execute_driven(uint64_t session, const char* sql) {
  int32_t code;
  struct timespec pause = {0, 5000000};
  double deadline = seconds_now() + 10.0;
  /* A retry cannot hide a write that had already taken effect: the inserts made here name their
     primary key, so a second one would fail as a duplicate. If the code is still 20 after ten
     seconds, the loop ends and expect_ok reports it. */
  while ((code = run_sql(session, sql)) == 20 && seconds_now() < deadline) {
    forget_message(&error);
    nanosleep(&pause, NULL);
  }
  expect_ok(sql, code, &error);
}

static void stop_and_release_driver(uint64_t driver) {
  TessoraDbAutoSyncDriverStatusV1 status;
  expect_ok("stop driver", tessoradb_auto_sync_driver_stop_v1(driver, &error), &error);
  /* Read between the stop and the release, as the handle answers with state 3 while stopped and is
     refused with code 18 once released. The wake call afterwards is there to show that refusal. */
  status = driver_status(driver);
  check(status.state == 3, "stopped");
  expect_ok("release driver", tessoradb_auto_sync_driver_release_v1(driver, &error), &error);
  expect_error("driver released", tessoradb_auto_sync_driver_wake_v1(driver, &error), &error, 18,
               "automatic-sync driver handle is invalid or released");
}

/* A and B, both on the bucket's head, each under a driver: A's write is
   published by A's driver and pulled by B's, and B reads it with no sync
   call of its own; then B's write travels back. */
static void drivers_follow_the_head(uint64_t exchange) {
  uint64_t a = reopen_following("a", exchange);
  uint64_t b = reopen_following("b", exchange);
  uint64_t driver_a;
  uint64_t driver_b;
  TessoraDbRuntimeAutoSyncStatusV1 status;
  TessoraDbAutoSyncDriverStatusV1 running;

  /* Holds before a driver has started, so what the drivers deliver later can be told apart from
     what the sessions had on opening. */
  expect_text(b, "SELECT v FROM t WHERE x = 10", "a-ten");
  driver_a = start_driver(a);
  driver_b = start_driver(b);
  running = driver_status(driver_b);
  check(running.state == 1 && running.session == b, "B's driver runs over B");

  execute_driven(a, "INSERT INTO t VALUES (20, 'driven')");
  /* The value is part of the query, so a row 20 with other contents would not satisfy it. Twenty
     seconds is a ceiling; the poll returns as soon as the count is right. */
  check(poll_count(b, "SELECT count(*) FROM t WHERE x = 20 AND v = 'driven'", 1, 20.0) == 1,
        "B reads A's row within the deadline");

  execute_driven(b, "INSERT INTO t VALUES (21, 'back')");
  check(poll_count(a, "SELECT count(*) FROM t WHERE x = 21", 1, 20.0) == 1,
        "A reads B's row within the deadline");
  /* The seven are keys 1 and 2 from A's first publication, 3 from its second, 4 from B, 10 as A
     wrote it, then 20 and 21 from the driven writes. */
  check(poll_count(b, "SELECT count(*) FROM t", 7, 1.0) == 7, "B keeps every row");
  /* A cycle's counts land after its bucket traffic: a peer may read the row
     first. Each driver has since run a later cycle, so these are final. */
  status = auto_sync_status(a);
  check(status.mode == 1 && status.cycles_published >= 1, "A's driver published");
  status = auto_sync_status(b);
  check(status.cycles_pulled >= 1 && status.cycles_published >= 1,
        "B's driver pulled and published");

  /* In order: a session is not closed under its running driver's feet. */
  stop_and_release_driver(driver_a);
  stop_and_release_driver(driver_b);
  close_session(a);
  close_session(b);
}

int main(void) {
  uint64_t exchange;
  if (!make_scratch_base("sync-clients")) {
    perror("mkdtemp");
    return 1;
  }
  /* The shared record is passed to nearly all the calls below, so it must be initialised before
     the first of them. */
  tessoradb_runtime_error_init_v1(&error);

  /* The race runs against a bucket of its own, empty until it publishes. */
  exchange = open_exchange("race-bucket");
  racing_exchanges(exchange);
  close_exchange(exchange);

  exchange = open_exchange("bucket");
  /* The order matters: this leaves the directories of a and b and a filled bucket behind, which
     drivers_follow_the_head takes up. */
  two_clients(exchange);
  drivers_follow_the_head(exchange);
  nothing_to_publish(exchange);
  close_exchange(exchange);

  return finish();
}
