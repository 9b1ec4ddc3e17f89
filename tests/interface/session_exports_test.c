/* Sessions and their connections as a C host sees them: opening over a
   directory or a host local store, connecting, counting, closing and
   releasing in order, and the table of their misuse, where each row must
   answer code 18 with its text, also without an error record. */
#define _XOPEN_SOURCE 700

#include "c_host_checks.h"

/* Opens a local session over a new root and returns its handle for tests that need one in working
   order. The root buffer stays in scope until the open returns, so the options may point into it. */
static uint64_t open_session(void) {
  char root[300];
  TessoraDbRuntimeOpenOptionsV1 options = open_options(new_root(root, sizeof(root)));
  uint64_t session = 0;
  /* Handle 0 is never valid, so a success code that leaves 0 in the output counts as a failure
     too. */
  if (tessoradb_runtime_session_open_v1(&options, &session, NULL) != 0 || session == 0) {
    fail_check("open", "refused");
  }
  return session;
}

/* Connects with default attachment options and a null prefetch record. Null is required here,
   because a session without a sparse source refuses prefetch options. */
static uint64_t connect_session(uint64_t session) {
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  uint64_t connection = 0;
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  if (tessoradb_runtime_session_connect_v1(session, &attachment, NULL, &connection, NULL) != 0 ||
      connection == 0) {
    fail_check("connect", "refused");
  }
  return connection;
}

/* ---- A host local store -------------------------------------------------
   Values in memory, kept in a store that outlives each table over it, so a
   second open finds what the first wrote. Every close and destroy is
   logged in order. */

typedef struct Entry {
  /* A heap copy of exactly name_length meaningful bytes with no terminator written, so it must be
     compared by length and never with string functions. */
  char* name;
  size_t name_length;
  /* Null only while local_commit is creating the entry. Each write allocates one byte more than
     the value needs, so even an empty value has a buffer. */
  uint8_t* value;
  size_t value_length;
} Entry;

/* Slots 0 to count - 1 are live and hold distinct names in no particular order, since a removal
   moves the last entry into the gap. A zeroed store is a valid empty one. */
typedef struct MemoryStore {
  Entry entries[256];
  size_t count;
} MemoryStore;

/* The context of one adapter table. Several hosts may point at the same store, so each table's
   close and destroy are logged apart while the stored values are shared. */
typedef struct LocalHost {
  MemoryStore* store;
  /* Not a terminated string: only the first logged characters count, and events past the eighth
     are dropped. */
  char log[8]; /* 'c' close, 'd' destroy */
  size_t logged;
} LocalHost;

/* Orders names by bytes, and where one is a prefix of the other the shorter comes first. For "ab"
   and "abc" the common length is 2, memcmp gives 0, and 2 < 3 returns -1. */
static int compare_names(const char* a, size_t a_length, const char* b, size_t b_length) {
  size_t common = a_length < b_length ? a_length : b_length;
  int order = memcmp(a, b, common);
  if (order != 0) return order;
  return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}

/* Linear search over the live slots, returning null for an unknown name. The pointer is good only
   until the next removal, which may put another entry in that slot. */
static Entry* find_entry(MemoryStore* store, const char* name, size_t length) {
  size_t i;
  for (i = 0; i < store->count; ++i) {
    Entry* entry = &store->entries[i];
    if (compare_names(entry->name, entry->name_length, name, length) == 0) return entry;
  }
  return NULL;
}

/* Hands the stored bytes to emit straight from the store, without a copy of its own, and returns
   whatever emit answers. An absent name returns 2 and emit is not called. */
static int32_t local_read(void* context, const TessoraDbRuntimeBytesV1* name,
                          TessoraDbRuntimeEmitV1 emit, void* sink,
                          TessoraDbRuntimeHostErrorV1* error) {
  LocalHost* host = context;
  Entry* entry = find_entry(host->store, (const char*)name->data, name->length);
  TessoraDbRuntimeBytesV1 value;
  (void)error;
  if (entry == NULL) return 2;
  value.data = entry->value;
  value.length = entry->value_length;
  return emit(sink, &value);
}

/* qsort passes the addresses of array elements, and the elements are themselves Entry pointers,
   hence the double indirection. */
static int sort_entries(const void* a, const void* b) {
  const Entry* x = *(const Entry* const*)a;
  const Entry* y = *(const Entry* const*)b;
  return compare_names(x->name, x->name_length, y->name, y->name_length);
}

/* Collects pointers to the matching entries, sorts those, then emits one name at a time. Sorting
   pointers leaves the store's own slots where they are. */
static int32_t local_list(void* context, const TessoraDbRuntimeBytesV1* prefix,
                          TessoraDbRuntimeEmitV1 emit, void* sink,
                          TessoraDbRuntimeHostErrorV1* error) {
  LocalHost* host = context;
  /* As long as the store's entry array, so it cannot overflow even when every entry matches. */
  const Entry* matching[256];
  size_t count = 0;
  size_t i;
  (void)error;
  for (i = 0; i < host->store->count; ++i) {
    const Entry* entry = &host->store->entries[i];
    /* The length test comes first so memcmp never reads past a name shorter than the prefix. An
       empty prefix matches everything without its data pointer being used, so that pointer may be
       null. */
    if (entry->name_length >= prefix->length &&
        (prefix->length == 0 || memcmp(entry->name, prefix->data, prefix->length) == 0)) {
      matching[count++] = entry;
    }
  }
  /* Store order follows insertions and removals, so without this sort the names would come out in
     an order that depends on the history of writes. */
  qsort(matching, count, sizeof(matching[0]), sort_entries);
  for (i = 0; i < count; ++i) {
    TessoraDbRuntimeBytesV1 name;
    int32_t taken;
    name.data = (const uint8_t*)matching[i]->name;
    name.length = matching[i]->name_length;
    taken = emit(sink, &name);
    /* A nonzero answer from emit ends the listing at once and becomes its result, so the caller
       gets its own code back. */
    if (taken != 0) return taken;
  }
  return 0;
}

/* Applies the operations one after another, so a later one sees the effect of an earlier one on
   the same name. Kind 3 removes, kind 1 replaces the value, and any other kind appends to it,
   creating the entry if it is absent. */
static int32_t local_commit(void* context, const TessoraDbRuntimeBytesV1* group_id,
                            const TessoraDbRuntimeLocalOperationV1* operations, uint64_t count,
                            uint32_t* applied, TessoraDbRuntimeHostErrorV1* error) {
  LocalHost* host = context;
  MemoryStore* store = host->store;
  uint64_t i;
  (void)group_id, (void)error;
  for (i = 0; i < count; ++i) {
    const TessoraDbRuntimeLocalOperationV1* operation = &operations[i];
    Entry* entry = find_entry(store, operation->name_data, operation->name_length);
    /* Removal frees both buffers and copies the last entry into the slot. With 5 entries, removing
       slot 1 drops count to 4 and moves slot 4 into slot 1. Removing the last one copies it onto
       itself, and removing an unknown name does nothing. */
    if (operation->kind == 3) {
      if (entry != NULL) {
        free(entry->name);
        free(entry->value);
        *entry = store->entries[--store->count];
      }
      continue;
    }
    if (entry == NULL) {
      /* Only a new name can meet a full store. With all 256 slots taken, existing names can still
         be written or removed. */
      if (store->count == sizeof(store->entries) / sizeof(store->entries[0])) return 22;
      entry = &store->entries[store->count++];
      /* The extra byte keeps the allocation size above zero for an empty name. */
      entry->name = malloc(operation->name_length + 1);
      memcpy(entry->name, operation->name_data, operation->name_length);
      entry->name_length = operation->name_length;
      /* A null value with length 0 lets the new entry share the write path below, because realloc
         of null allocates afresh. */
      entry->value = NULL;
      entry->value_length = 0;
    }
    /* Replacing is appending at offset 0. With "abc" stored and two new bytes, kind 1 resets the
       length to 0 and ends at length 2, while an append copies to offset 3 and ends at length 5. */
    if (operation->kind == 1) entry->value_length = 0;
    /* The spare byte keeps the size above zero, since realloc to size 0 has no dependable result. */
    entry->value = realloc(entry->value, entry->value_length + operation->value_length + 1);
    /* An empty operation may carry a null data pointer, which must not reach memcpy even for zero
       bytes. */
    if (operation->value_length != 0) {
      memcpy(entry->value + entry->value_length, operation->value_data, operation->value_length);
    }
    entry->value_length += operation->value_length;
  }
  *applied = 1;
  return 0;
}

/* Only logs the event. The store keeps its contents, which is what lets a later table over it find
   the earlier data. */
static int32_t local_close(void* context, TessoraDbRuntimeHostErrorV1* error) {
  LocalHost* host = context;
  (void)error;
  if (host->logged < sizeof(host->log)) host->log[host->logged++] = 'c';
  return 0;
}

/* Leaves the snapshot exactly as the caller passed it, as this host keeps no counts. */
static void local_counters(void* context, TessoraDbRuntimeLocalCounterSnapshotV1* snapshot) {
  (void)context, (void)snapshot;
}

/* Frees nothing: the host belongs to the test that declared it, and that test reads the log after
   this call. */
static void local_destroy(void* context) {
  LocalHost* host = context;
  if (host->logged < sizeof(host->log)) host->log[host->logged++] = 'd';
}

/* Builds a fresh table for one open. An open that takes the table over resets the caller's copy,
   so a table cannot be reused and each open needs a new call here. */
static TessoraDbRuntimeLocalAdapterV1 local_table(LocalHost* host) {
  TessoraDbRuntimeLocalAdapterV1 table;
  tessoradb_runtime_local_adapter_init_v1(&table);
  table.context = host;
  table.read = local_read;
  table.list = local_list;
  table.commit = local_commit;
  table.close = local_close;
  table.counters = local_counters;
  table.destroy = local_destroy;
  return table;
}

/* Tells whether an open took ownership. A taken table must hold only its size and version, with
   context and callbacks cleared, so the caller has nothing left to call or destroy by mistake. */
static int table_was_reset(const TessoraDbRuntimeLocalAdapterV1* table) {
  TessoraDbRuntimeLocalAdapterV1 reset;
  /* Zeroing by memset instead of field by field makes every byte defined, which the whole-record
     memcmp below depends on. */
  memset(&reset, 0, sizeof(reset));
  reset.size = 64;
  reset.version = 1;
  return memcmp(table, &reset, sizeof(reset)) == 0;
}

/* ---- Scenarios ---------------------------------------------------------- */

static void check_two_opens_of_one_root(void) {
  char root[300];
  TessoraDbRuntimeOpenOptionsV1 options = open_options(new_root(root, sizeof(root)));
  TessoraDbRuntimeErrorV1 error;
  uint64_t first = 0;
  /* Starts at a value no test expects, so finding 0 afterwards proves that the refused open wrote
     its output. */
  uint64_t second = 99;
  uint64_t third = 0;
  tessoradb_runtime_error_init_v1(&error);
  if (tessoradb_runtime_session_open_v1(&options, &first, &error) != 0 || first == 0) {
    fail_check("first open of a root", "refused");
  }
  /* A busy directory answers code 4, unlike the 18 used for misuse: the call is well formed, and
     the same options succeed once the first session is closed. */
  expect_error("second open of a root", tessoradb_runtime_session_open_v1(&options, &second, &error),
               &error, 4, "local directory is already open by another database or snapshot");
  if (second != 0) fail_check("second open of a root", "its output is not 0");
  /* Close has to come before release, because releasing an open session is refused. */
  if (tessoradb_runtime_session_close_v1(first, NULL) != 0 ||
      tessoradb_runtime_session_release_v1(first, NULL) != 0) {
    fail_check("first session", "did not close and release");
  }
  /* Closed, the directory is free again; handles only grow. */
  if (tessoradb_runtime_session_open_v1(&options, &third, NULL) != 0 || third <= first) {
    fail_check("reopen of a closed root", "refused or not a larger handle");
  }
  tessoradb_runtime_session_close_v1(third, NULL);
  tessoradb_runtime_session_release_v1(third, NULL);
}

/* Opens one shared store twice, under two hosts. The first open fills the store with the default
   profile, and the second asks for another profile, so it must fail after having taken the table. */
static void check_host_store_of_the_other_profile(void) {
  /* Static, so it starts zeroed and therefore empty, and the 256 entries stay off the stack. */
  static MemoryStore store;
  LocalHost first;
  LocalHost second;
  TessoraDbRuntimeLocalAdapterV1 table;
  /* The root is a path not meant to exist, so a successful open shows that the data goes through
     the host's callbacks and not into that directory. */
  TessoraDbRuntimeOpenOptionsV1 options = open_options("/nonexistent-host-root");
  TessoraDbRuntimeErrorV1 error;
  uint64_t session = 0;
  memset(&first, 0, sizeof(first));
  memset(&second, 0, sizeof(second));
  first.store = &store;
  second.store = &store;
  tessoradb_runtime_error_init_v1(&error);

  table = local_table(&first);
  if (tessoradb_runtime_session_open_with_local_v1(&options, &table, &session, &error) != 0) {
    /* The message is printed by its length, so nothing here relies on a terminator. */
    fprintf(stderr, "%.*s\n", (int)error.message.length, (const char*)error.message.data);
    fail_check("open over a host store", "refused");
  }
  if (!table_was_reset(&table)) fail_check("open over a host store", "table not reset");
  if (first.logged != 0) fail_check("open over a host store", "closed while open");
  tessoradb_runtime_session_close_v1(session, NULL);
  tessoradb_runtime_session_release_v1(session, NULL);
  /* The exact count matters as much as the order: a repeated close or destroy would make logged 3
     or more. */
  if (first.logged != 2 || first.log[0] != 'c' || first.log[1] != 'd') {
    fail_check("closed session over a host store", "not closed then destroyed once");
  }
  /* The next open is refused because of what this one stored. An empty store would have no profile
     to disagree with. */
  if (store.count == 0) fail_check("closed session over a host store", "nothing was stored");

  /* The earlier table was reset by the first open, so a new one is built, this time logging to the
     second host. */
  table = local_table(&second);
  options.engine_profile = 1;
  session = 99;
  /* Refused by the branch, whose stored profile differs; what matters here
     is that the store taken over is given back. */
  if (tessoradb_runtime_session_open_with_local_v1(&options, &table, &session, NULL) == 0) {
    fail_check("host store of the other profile", "opened");
  }
  if (session != 0) fail_check("host store of the other profile", "output is not 0");
  if (!table_was_reset(&table)) fail_check("host store of the other profile", "table not reset");
  if (second.logged != 2 || second.log[0] != 'c' || second.log[1] != 'd') {
    fail_check("host store of the other profile", "not closed then destroyed once");
  }

  /* Invalid options leave the host's table untouched and uncalled. */
  table = local_table(&second);
  /* The refused open above left two events here. Clearing the count makes any new callback visible
     as a nonzero value. */
  second.logged = 0;
  options.flags = 2;
  expect_error("host store with bad options",
               tessoradb_runtime_session_open_with_local_v1(&options, &table, &session, &error),
               &error, 18, "open options contain unknown flags");
  /* This is the other side of the ownership rule: refused on its options, the open has not taken
     the table, so the host still owns its store and no close or destroy may have been logged. */
  if (table.context != &second || table.destroy == NULL || second.logged != 0) {
    fail_check("host store with bad options", "table taken");
  }
}

/* Follows one exchange through the sparse sessions over it. An attached session blocks its close,
   closing that session frees it, and failed opens must not count as attached, or the final release
   would be refused. */
static void check_sparse_opens_hold_their_exchange(void) {
  char bucket[300];
  TessoraDbRuntimeExchangeOptionsV1 exchange_options;
  TessoraDbRuntimeBytesV1 view;
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  TessoraDbRuntimeSparseOptionsV1 sparse;
  TessoraDbRuntimeErrorV1 error;
  char root[300];
  TessoraDbRuntimeOpenOptionsV1 options = open_options(new_root(root, sizeof(root)));
  uint64_t exchange = 0;
  uint64_t session = 99;
  new_root(bucket, sizeof(bucket));
  tessoradb_runtime_exchange_options_init_v1(&exchange_options);
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  tessoradb_runtime_sparse_options_init_v1(&sparse);
  tessoradb_runtime_error_init_v1(&error);
  /* The bucket path travels as bytes with a length, and the terminator is not counted. */
  view.data = (const uint8_t*)bucket;
  view.length = strlen(bucket);
  if (tessoradb_runtime_exchange_open_filesystem_v1(&exchange_options, &view, &exchange, NULL) !=
      0) {
    fail_check("exchange for sparse opens", "refused");
  }
  /* A bucket nothing was published to: the session opens with no base. */
  if (tessoradb_runtime_session_open_sparse_v1(&options, &attachment, &sparse, exchange, &session,
                                               &error) != 0 ||
      session == 0) {
    fail_check("sparse open", "refused");
  }
  {
    /* A second sparse session of the same root is refused and leaves no
       attachment behind. */
    uint64_t second = 99;
    if (tessoradb_runtime_session_open_sparse_v1(&options, &attachment, &sparse, exchange,
                                                 &second, NULL) == 0 ||
        second != 0) {
      fail_check("second sparse open of one root", "opened");
    }
  }
  /* The session keeps the exchange open until the session closes. */
  expect_error("exchange close while attached", tessoradb_runtime_exchange_close_v1(exchange, &error),
               &error, 18, "exchange handle has an attached sparse session");
  {
    /* Extra connections take prefetch options on a sparse session only. */
    TessoraDbRuntimePrefetchOptionsV1 prefetch;
    uint64_t connection = 0;
    /* A session without a sparse source, used to show that the prefetch record accepted by the
       sparse session is refused here for its source and not its contents. */
    uint64_t local = open_session();
    tessoradb_runtime_prefetch_options_init_v1(&prefetch);
    TessoraDbRuntimePrefetchStatusV1 status;
    if (tessoradb_runtime_session_connect_v1(session, &attachment, &prefetch, &connection, &error) !=
        0) {
      fail_check("sparse connect with prefetch", "refused");
    }
    /* Nothing published: the connection has not attached, and reports the
       configured options with zero activity. */
    tessoradb_runtime_prefetch_status_init_v1(&status);
    /* Neither 0 nor 1, so a 1 read back must have been written by the status call. */
    status.present = 7;
    if (tessoradb_runtime_connection_prefetch_status_v1(connection, &status, sizeof(status),
                                                        &error) != 0 ||
        status.present != 1 || status.demand_requests != 0) {
      fail_check("prefetch status of a sparse connection", "not the configured report");
    }
    /* The connection must be released before the session is, or the session's release further down
       would be refused. */
    tessoradb_runtime_connection_close_v1(connection, NULL);
    tessoradb_runtime_connection_release_v1(connection, NULL);
    expect_error("local connect with prefetch",
                 tessoradb_runtime_session_connect_v1(local, &attachment, &prefetch, &connection,
                                                      &error),
                 &error, 18, "prefetch requires a sparse remote source");
    tessoradb_runtime_session_close_v1(local, NULL);
    tessoradb_runtime_session_release_v1(local, NULL);
  }
  if (tessoradb_runtime_session_close_v1(session, NULL) != 0 ||
      tessoradb_runtime_session_release_v1(session, NULL) != 0) {
    fail_check("sparse session", "did not close and release");
  }
  /* The same call was refused with code 18 while the session was attached, so success here shows
     that the session let go of the exchange. */
  if (tessoradb_runtime_exchange_close_v1(exchange, &error) != 0) {
    fail_check("exchange close after the session closed", "refused");
  }
  /* The exchange is closed but not yet released, so its handle is still known and the answer names
     its closed state. */
  expect_error("sparse open over a closed exchange",
               tessoradb_runtime_session_open_sparse_v1(&options, &attachment, &sparse, exchange,
                                                        &session, &error),
               &error, 18, "exchange handle is closed");
  {
    /* Past its records a with-local open owns the host's store: refused at
       the exchange, it closes and destroys it before returning. */
    static MemoryStore store;
    LocalHost host;
    TessoraDbRuntimeLocalAdapterV1 table;
    memset(&host, 0, sizeof(host));
    host.store = &store;
    table = local_table(&host);
    expect_error("with-local sparse open over a closed exchange",
                 tessoradb_runtime_session_open_with_local_sparse_v1(
                     &options, &attachment, &sparse, exchange, &table, &session, &error),
                 &error, 18, "exchange handle is closed");
    /* Compare the open with bad flags, which left the table alone. Here the options pass and the
       exchange is what fails, so the table has already been taken and must come back as one close
       followed by one destroy. */
    if (!table_was_reset(&table) || host.logged != 2 || host.log[0] != 'c' || host.log[1] != 'd') {
      fail_check("with-local sparse open over a closed exchange", "store not given back");
    }
  }
  /* Neither left an attachment: the exchange releases. */
  if (tessoradb_runtime_exchange_release_v1(exchange, NULL) != 0) {
    fail_check("exchange after sparse opens", "still attached");
  }
}

/* Walks a session through its whole life: count, connect, close, then release. The connection
   outlives the closed session and must be released first, as the session cannot be released while
   one is registered. */
static void check_lifecycle_in_order(void) {
  uint64_t session = open_session();
  uint64_t count = 99;
  uint64_t connection;
  TessoraDbRuntimeErrorV1 error;
  tessoradb_runtime_error_init_v1(&error);
  if (tessoradb_runtime_session_connection_count_v1(session, &count, NULL) != 0 || count != 0) {
    fail_check("count of a new session", "not 0");
  }
  connection = connect_session(session);
  if (tessoradb_runtime_session_connection_count_v1(session, &count, NULL) != 0 || count != 1) {
    fail_check("count after a connect", "not 1");
  }
  /* Closing is repeatable: the second call also answers 0. Releasing is not, as the misuse table
     shows. */
  if (tessoradb_runtime_session_close_v1(session, NULL) != 0 ||
      tessoradb_runtime_session_close_v1(session, NULL) != 0) {
    fail_check("close twice", "not 0 both times");
  }
  /* A closed handle stays known until it is released, so this reports the closed state and not an
     invalid handle. */
  expect_error("count of a closed session",
               tessoradb_runtime_session_connection_count_v1(session, &count, &error), &error, 18,
               "session handle is closed");
  /* The connection of a closed session closes (twice) and releases. */
  if (tessoradb_runtime_connection_close_v1(connection, NULL) != 0 ||
      tessoradb_runtime_connection_close_v1(connection, NULL) != 0 ||
      tessoradb_runtime_connection_release_v1(connection, NULL) != 0) {
    fail_check("connection of a closed session", "did not close and release");
  }
  if (tessoradb_runtime_session_release_v1(session, NULL) != 0) {
    fail_check("release after its connections", "refused");
  }
}

/* ---- Misuse table ------------------------------------------------------ */

static int32_t misuse_null_open_output(TessoraDbRuntimeErrorV1* error) {
  /* Both pointers are null, and the expected text names the output, so the output is checked
     before the options. */
  return tessoradb_runtime_session_open_v1(NULL, NULL, error);
}

static int32_t misuse_null_open_options(TessoraDbRuntimeErrorV1* error) {
  uint64_t session = 99;
  int32_t code = tessoradb_runtime_session_open_v1(NULL, &session, error);
  /* Even a refused open must set its output to 0. If 99 is still there, -1 is returned, which
     cannot match the row's code 18. */
  return session == 0 ? code : -1;
}

static int32_t misuse_null_attachment(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeOpenOptionsV1 options = open_options("/unused");
  uint64_t session;
  return tessoradb_runtime_session_open_configured_v1(&options, NULL, &session, error);
}

static int32_t misuse_null_sparse(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeOpenOptionsV1 options = open_options("/unused");
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  uint64_t session;
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  /* Exchange 1 need not exist: the row expects the complaint about the null record, not one about
     the handle. */
  return tessoradb_runtime_session_open_sparse_v1(&options, &attachment, NULL, 1, &session, error);
}

static int32_t misuse_null_prefetch(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeOpenOptionsV1 options = open_options("/unused");
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  TessoraDbRuntimeSparseOptionsV1 sparse;
  uint64_t session;
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  tessoradb_runtime_sparse_options_init_v1(&sparse);
  return tessoradb_runtime_session_open_sparse_prefetch_v1(&options, &attachment, &sparse, NULL, 1,
                                                           &session, error);
}

static int32_t misuse_bad_prefetch_before_exchange(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeOpenOptionsV1 options = open_options("/unused");
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  TessoraDbRuntimeSparseOptionsV1 sparse;
  TessoraDbRuntimePrefetchOptionsV1 prefetch;
  uint64_t session;
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  tessoradb_runtime_sparse_options_init_v1(&sparse);
  tessoradb_runtime_prefetch_options_init_v1(&prefetch);
  /* One nonzero reserved field spoils a record that is otherwise at its defaults. */
  prefetch.reserved = 1;
  /* Exchange 0 would be refused too, but only after the records. */
  return tessoradb_runtime_session_open_sparse_prefetch_v1(&options, &attachment, &sparse,
                                                           &prefetch, 0, &session, error);
}

static int32_t misuse_null_local_adapter(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeOpenOptionsV1 options = open_options("/unused");
  uint64_t session;
  return tessoradb_runtime_session_open_with_local_v1(&options, NULL, &session, error);
}

static int32_t misuse_root_with_nul(TessoraDbRuntimeErrorV1* error) {
  static const char root[] = {'/', 't', 'm', 'p', 0, 'x'};
  TessoraDbRuntimeOpenOptionsV1 options = open_options("/unused");
  uint64_t session;
  options.root_data = root;
  /* Gives the full 6 bytes, including the NUL at index 4. Measured as a C string the root would be
     "/tmp", and the embedded byte would go unseen. */
  options.root_length = sizeof(root);
  return tessoradb_runtime_session_open_v1(&options, &session, error);
}

static int32_t misuse_release_before_close(TessoraDbRuntimeErrorV1* error) {
  uint64_t session = open_session();
  /* The refused code is kept before the cleanup, whose own calls pass a null error so that they
     leave the recorded message alone. */
  int32_t code = tessoradb_runtime_session_release_v1(session, error);
  /* Still open and usable. */
  uint64_t count = 9;
  if (tessoradb_runtime_session_connection_count_v1(session, &count, NULL) != 0) return -1;
  tessoradb_runtime_session_close_v1(session, NULL);
  tessoradb_runtime_session_release_v1(session, NULL);
  return code;
}

/* Closing the session does not unregister its connection, so the release is refused until the
   connection has been closed and released. */
static int32_t misuse_release_with_a_connection(TessoraDbRuntimeErrorV1* error) {
  uint64_t session = open_session();
  uint64_t connection = connect_session(session);
  int32_t code;
  tessoradb_runtime_session_close_v1(session, NULL);
  code = tessoradb_runtime_session_release_v1(session, error);
  tessoradb_runtime_connection_close_v1(connection, NULL);
  tessoradb_runtime_connection_release_v1(connection, NULL);
  /* The retry must succeed, which shows that the refused release did not use up the handle. */
  if (tessoradb_runtime_session_release_v1(session, NULL) != 0) return -1;
  return code;
}

static int32_t misuse_session_released_twice(TessoraDbRuntimeErrorV1* error) {
  uint64_t session = open_session();
  tessoradb_runtime_session_close_v1(session, NULL);
  if (tessoradb_runtime_session_release_v1(session, NULL) != 0) return -1;
  /* Only this second release gets the error record, so the row checks the text of the failing
     call. */
  return tessoradb_runtime_session_release_v1(session, error);
}

static int32_t misuse_close_of_session_zero(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_runtime_session_close_v1(0, error);
}

static int32_t misuse_connect_null_output(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeAttachmentOptionsV1 attachment;
  tessoradb_runtime_attachment_options_init_v1(&attachment);
  return tessoradb_runtime_session_connect_v1(1, &attachment, NULL, NULL, error);
}

static int32_t misuse_connect_null_attachment(TessoraDbRuntimeErrorV1* error) {
  uint64_t connection = 99;
  /* The handle is never issued: records are read before handles. */
  int32_t code =
      tessoradb_runtime_session_connect_v1(UINT64_MAX - 3, NULL, NULL, &connection, error);
  return connection == 0 ? code : -1;
}

static int32_t misuse_count_null_output(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_runtime_session_connection_count_v1(1, NULL, error);
}

static int32_t misuse_connection_release_before_close(TessoraDbRuntimeErrorV1* error) {
  uint64_t session = open_session();
  uint64_t connection = connect_session(session);
  int32_t code = tessoradb_runtime_connection_release_v1(connection, error);
  uint64_t count = 0;
  /* Still open. */
  if (tessoradb_runtime_session_connection_count_v1(session, &count, NULL) != 0 || count != 1) {
    code = -1;
  }
  tessoradb_runtime_connection_close_v1(connection, NULL);
  tessoradb_runtime_connection_release_v1(connection, NULL);
  tessoradb_runtime_session_close_v1(session, NULL);
  tessoradb_runtime_session_release_v1(session, NULL);
  return code;
}

static int32_t misuse_connection_released_twice(TessoraDbRuntimeErrorV1* error) {
  uint64_t session = open_session();
  uint64_t connection = connect_session(session);
  tessoradb_runtime_connection_close_v1(connection, NULL);
  tessoradb_runtime_connection_release_v1(connection, NULL);
  tessoradb_runtime_session_close_v1(session, NULL);
  tessoradb_runtime_session_release_v1(session, NULL);
  /* By now the session is gone as well, and the answer must still be about the connection handle
     itself. */
  return tessoradb_runtime_connection_release_v1(connection, error);
}

/* Each row holds a label, a function making one wrong call, and the exact text expected. The
   functions return the code of that call, or -1 when a side condition fails, such as an output not
   set to 0. */
static const MisuseRow misuse_rows[] = {
    {"a null open output", misuse_null_open_output, "open handle output is null"},
    {"null open options", misuse_null_open_options, "open options are null"},
    {"null attachment options", misuse_null_attachment, "attachment options are null"},
    {"null sparse options", misuse_null_sparse, "sparse options are null"},
    {"null prefetch options", misuse_null_prefetch, "prefetch options are null"},
    {"a bad prefetch record before the exchange", misuse_bad_prefetch_before_exchange,
     "prefetch options reserved field must be zero"},
    {"a null local adapter", misuse_null_local_adapter, "local adapter is null"},
    {"a root with an embedded NUL", misuse_root_with_nul,
     "root must not contain an embedded NUL byte"},
    {"release before close", misuse_release_before_close,
     "session handle must be closed before release"},
    {"release with a connection registered", misuse_release_with_a_connection,
     "connection handles must be released before session handle"},
    {"a session released twice", misuse_session_released_twice,
     "session handle is invalid or released"},
    {"close of session 0", misuse_close_of_session_zero, "session handle must be nonzero"},
    {"connect without an output", misuse_connect_null_output, "connection handle output is null"},
    {"connect without attachment options", misuse_connect_null_attachment,
     "attachment options are null"},
    {"count without an output", misuse_count_null_output, "connection-count output is null"},
    {"a connection released before close", misuse_connection_release_before_close,
     "connection handle must be closed before release"},
    {"a connection released twice", misuse_connection_released_twice,
     "connection handle is invalid or released"},
};

static void check_misuse(void) {
  /* The row count comes from the array's size, so a new row is run without any other change. */
  check_misuse_rows(misuse_rows, sizeof(misuse_rows) / sizeof(misuse_rows[0]), "");
}

int main(void) {
  /* The scenarios need directories of their own to open, so without a scratch base the program
     stops with status 1 before running any of them. */
  if (!make_scratch_base("sessions")) {
    fprintf(stderr, "no scratch directory\n");
    return 1;
  }
  check_two_opens_of_one_root();
  check_host_store_of_the_other_profile();
  check_sparse_opens_hold_their_exchange();
  check_lifecycle_in_order();
  check_misuse();
  /* The exit status comes from finish, after all the scenarios have been called. */
  return finish();
}
