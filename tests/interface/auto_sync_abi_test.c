/* Automatic sync and its drivers as a C host sees them, through the library
   alone: an unbound session's status, and the table of misuse of the
   automatic-sync and driver exports, where each row must answer code 18 with
   its text, also without an error record, and leave nothing behind. */
#define _XOPEN_SOURCE 700

#include "c_host_checks.h"

/* A session over a new directory, bound to no exchange. */
static uint64_t open_session(void) {
  char root[300];
  uint64_t session = 0;
  TessoraDbRuntimeOpenOptionsV1 options = open_options(new_root(root, sizeof(root)));
  /* The handle starts at 0 and is tested as well as the code, so an open that reports success
     without handing out a session is caught too. */
  if (tessoradb_runtime_session_open_v1(&options, &session, NULL) != 0 || session == 0) {
    fail_check("open", "refused");
  }
  return session;
}

/* Close comes first and release second. The || stops at the first failure, so a session that could
   not be closed is not released either, and the check reports one failure for the pair. */
static void close_and_release(uint64_t session) {
  if (tessoradb_runtime_session_close_v1(session, NULL) != 0 ||
      tessoradb_runtime_session_release_v1(session, NULL) != 0) {
    fail_check("close and release", "refused");
  }
}

static void check_unbound_status(void) {
  uint64_t session = open_session();
  TessoraDbRuntimeAutoSyncStatusV1 status;
  tessoradb_runtime_auto_sync_status_init_v1(&status);
  if (tessoradb_runtime_session_drive_auto_sync_v1(session, 1000000, &status, sizeof(status),
                                                   NULL) != 0) {
    fail_check("drive of an unbound session", "refused");
  }
  /* The drive call itself must succeed; what shows that nothing ran are the zero counters and the
     missing delay. Both tokens must be 0 as well, which means there is no buffer to hand back, and
     this function releases none. */
  if (status.mode != 1 || status.state != 2 || status.has_delay != 0 || status.cycles_started != 0 ||
      status.last_outcome != 0 || status.error.token != 0 || status.pull_details.token != 0) {
    fail_check("drive of an unbound session", "ran a cycle or reported one");
  }
  close_and_release(session);
}

/* ---- Misuse table ----------------------------------------------------- */

static uint64_t misuse_session = 0;
/* Closed but not released while the rows run, so its handle is still known and the expected text
   is "session handle is closed". */
static uint64_t closed_session = 0;
/* Closed and released before the first row runs. Only the old number is kept, and the library must
   answer it as invalid or released rather than as closed. */
static uint64_t released_session = 0;

/* The status and its size are in order here, which leaves the handle 0 as the only reason to
   refuse. */
static int32_t drive_zero_handle(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeAutoSyncStatusV1 status;
  tessoradb_runtime_auto_sync_status_init_v1(&status);
  return tessoradb_runtime_session_drive_auto_sync_v1(0, 0, &status, sizeof(status), error);
}
static int32_t status_released_session(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeAutoSyncStatusV1 status;
  tessoradb_runtime_auto_sync_status_init_v1(&status);
  return tessoradb_runtime_session_auto_sync_status_v1(released_session, &status, sizeof(status),
                                                       error);
}
/* The size is 304, one more than the 303 that status_wrong_size passes, so that the null pointer
   is what gets reported and not the size. */
static int32_t drive_null_output(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_runtime_session_drive_auto_sync_v1(misuse_session, 0, NULL, 304, error);
}
static int32_t status_wrong_size(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeAutoSyncStatusV1 status;
  tessoradb_runtime_auto_sync_status_init_v1(&status);
  return tessoradb_runtime_session_auto_sync_status_v1(misuse_session, &status, 303, error);
}
static int32_t policy_null(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_runtime_session_set_sync_policy_v1(misuse_session, NULL, error);
}
/* The init call fills in the whole policy and only the mode is then changed, so no other field can
   cause the refusal. */
static int32_t policy_bad_mode(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeSyncPolicyV1 policy;
  tessoradb_runtime_sync_policy_init_v1(&policy);
  policy.mode = 3;
  return tessoradb_runtime_session_set_sync_policy_v1(misuse_session, &policy, error);
}
/* The policy is left as the init call made it, so the refusal has to come from the state of the
   session. */
static int32_t policy_closed_session(TessoraDbRuntimeErrorV1* error) {
  TessoraDbRuntimeSyncPolicyV1 policy;
  tessoradb_runtime_sync_policy_init_v1(&policy);
  return tessoradb_runtime_session_set_sync_policy_v1(closed_session, &policy, error);
}
static int32_t start_null_output(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_auto_sync_driver_start_v1(misuse_session, NULL, error);
}
/* The output starts at 7 so that a refused start must be seen to write 0 into it. If any other
   value is left there, the row returns -1, which check_misuse reports as a code other than 18. */
static int32_t start_unbound(TessoraDbRuntimeErrorV1* error) {
  uint64_t driver = 7;
  int32_t code = tessoradb_auto_sync_driver_start_v1(misuse_session, &driver, error);
  return driver == 0 ? code : -1;
}
static int32_t start_released_session(TessoraDbRuntimeErrorV1* error) {
  uint64_t driver = 7;
  return tessoradb_auto_sync_driver_start_observed_v1(released_session, NULL, NULL, &driver,
                                                      error);
}
static int32_t pause_zero(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_auto_sync_driver_pause_v1(0, error);
}
/* UINT64_MAX - 3 is nonzero, so it gets past the check for handle 0 and has to be refused as a
   handle that is not registered. */
static int32_t resume_unregistered(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_auto_sync_driver_resume_v1(UINT64_MAX - 3, error);
}
static int32_t wake_unregistered(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_auto_sync_driver_wake_v1(UINT64_MAX - 3, error);
}
static int32_t stop_zero(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_auto_sync_driver_stop_v1(0, error);
}
static int32_t release_unregistered(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_auto_sync_driver_release_v1(UINT64_MAX - 3, error);
}
/* No driver is ever started successfully in this program, so handle 1 names none. The row still
   expects the text about the null output, which fixes the order: the output is checked before the
   handle is looked up. */
static int32_t driver_status_null(TessoraDbRuntimeErrorV1* error) {
  return tessoradb_auto_sync_driver_status_v1(1, NULL, 64, error);
}
/* As with the null output, the wrong size of 48 must be reported ahead of the handle 1, which no
   start here has given out. */
static int32_t driver_status_wrong_size(TessoraDbRuntimeErrorV1* error) {
  TessoraDbAutoSyncDriverStatusV1 status;
  tessoradb_auto_sync_driver_status_init_v1(&status);
  return tessoradb_auto_sync_driver_status_v1(1, &status, 48, error);
}
static int32_t driver_status_session_handle(TessoraDbRuntimeErrorV1* error) {
  /* A session handle is no driver handle. */
  TessoraDbAutoSyncDriverStatusV1 status;
  tessoradb_auto_sync_driver_status_init_v1(&status);
  return tessoradb_auto_sync_driver_status_v1(misuse_session + 1000000, &status, 64, error);
}

/* Each function is called twice, once with a record and once with NULL, and the rows share the
   three sessions above. A new row must therefore pass its error pointer on, be repeatable, and
   leave those sessions as it found them. */
static const MisuseRow misuse_rows[] = {
    {"drive of handle 0", drive_zero_handle, "session handle must be nonzero"},
    {"status of a released session", status_released_session,
     "session handle is invalid or released"},
    {"drive with a null output", drive_null_output, "automatic-sync status output is null"},
    {"status with size 303", status_wrong_size,
     "automatic-sync status output has the wrong structure size"},
    {"a null policy", policy_null, "sync policy is null"},
    {"policy mode 3", policy_bad_mode, "sync policy mode is unknown"},
    {"policy of a closed session", policy_closed_session, "session handle is closed"},
    {"driver start with a null output", start_null_output, "automatic-sync driver output is null"},
    {"driver of an unbound session", start_unbound,
     "automatic-sync driver requires a remote-bound session"},
    {"driver of a released session", start_released_session,
     "session handle is invalid or released"},
    {"pause of driver 0", pause_zero, "automatic-sync driver handle must be nonzero"},
    {"resume of an unregistered driver", resume_unregistered,
     "automatic-sync driver handle is invalid or released"},
    {"wake of an unregistered driver", wake_unregistered,
     "automatic-sync driver handle is invalid or released"},
    {"stop of driver 0", stop_zero, "automatic-sync driver handle must be nonzero"},
    {"release of an unregistered driver", release_unregistered,
     "automatic-sync driver handle is invalid or released"},
    {"driver status with a null output", driver_status_null,
     "automatic-sync driver status output is null"},
    {"driver status with size 48", driver_status_wrong_size,
     "automatic-sync driver status output has the wrong structure size"},
    {"driver status of a handle never given", driver_status_session_handle,
     "automatic-sync driver handle is invalid or released"},
};

static void check_misuse(void) {
  size_t row;
  misuse_session = open_session();
  closed_session = open_session();
  released_session = open_session();
  tessoradb_runtime_session_close_v1(closed_session, NULL);
  close_and_release(released_session);
  for (row = 0; row < sizeof(misuse_rows) / sizeof(misuse_rows[0]); ++row) {
    const MisuseRow* r = &misuse_rows[row];
    TessoraDbRuntimeErrorV1 error;
    int32_t code;
    /* Filling the record with 0xAA makes sure that the code and message read below were written by
       this call, as a field left untouched would not hold 18. */
    memset(&error, 0xAA, sizeof(error));
    code = r->call(&error);
    if (code != 18 || error.code != 18) fail_check(r->name, "code is not 18");
    if (!message_is(&error, r->message)) {
      /* The message is printed by its length, without counting on a terminating zero, and a null
         data pointer is replaced by an empty string. */
      fprintf(stderr, "%s: %.*s\n", r->name, (int)error.message.length,
              error.message.data != NULL ? (const char*)error.message.data : "");
      fail_check(r->name, "wrong message");
    }
    /* The token is released only after the last read of the message text, and the release must
       itself succeed. */
    if (tessoradb_runtime_buffer_release_v1(error.message.token, NULL) != 0) {
      fail_check(r->name, "its message could not be released");
    }
    if (r->call(NULL) != 18) fail_check(r->name, "code without a record is not 18");
  }
  /* Closing this session without an error also shows that the rows left it open and usable. */
  close_and_release(misuse_session);
  /* This one was closed before the loop, so only the release is left to do. */
  tessoradb_runtime_session_release_v1(closed_session, NULL);
}

int main(void) {
  if (!make_scratch_base("auto-sync")) {
    fprintf(stderr, "no scratch directory\n");
    return 1;
  }
  check_unbound_status();
  check_misuse();
  return finish();
}
