// The init and size helpers of the value, binding and option records.
#include "app/abi/option_records.hpp"
#include "app/abi/value_records.hpp"
#include "tessoradb/tessoradb.h"

// Each use expands to two functions with C linkage. The init function ignores a null record and
// otherwise overwrites the whole record with what `initial` returns; the size function reports the
// size this build compiled. The first argument is pasted into both names, so `value` gives
// tessoradb_value_init_v1 and tessoradb_value_size_v1.
#define TESSORADB_INPUT_RECORD_HELPERS(name, type, initial)          \
  extern "C" void tessoradb_##name##_init_v1(type* record) {         \
    if (record != nullptr) *record = tessoradb::app::abi::initial(); \
  }                                                                  \
  extern "C" uint32_t tessoradb_##name##_size_v1(void) {             \
    return sizeof(type);                                             \
  }

// The third argument is written without its namespace because the macro adds the qualification and
// the call parentheses itself.
TESSORADB_INPUT_RECORD_HELPERS(value, TessoraDbValueV1, initial_value)
TESSORADB_INPUT_RECORD_HELPERS(binding, TessoraDbBindingV1, initial_binding)
TESSORADB_INPUT_RECORD_HELPERS(bindings, TessoraDbBindingsV1, initial_bindings)
TESSORADB_INPUT_RECORD_HELPERS(open_options, TessoraDbOpenOptionsV1, default_open_options)
TESSORADB_INPUT_RECORD_HELPERS(sync_policy, TessoraDbSyncPolicyV1, default_sync_policy)
TESSORADB_INPUT_RECORD_HELPERS(connection_options, TessoraDbConnectionOptionsV1,
                               default_connection_options)
TESSORADB_INPUT_RECORD_HELPERS(remote_options, TessoraDbRemoteOptionsV1, default_remote_options)
TESSORADB_INPUT_RECORD_HELPERS(retention_policy, TessoraDbRetentionPolicyV1,
                               default_retention_policy)
TESSORADB_INPUT_RECORD_HELPERS(reencrypt_options, TessoraDbReencryptOptionsV1,
                               default_reencrypt_options)

#undef TESSORADB_INPUT_RECORD_HELPERS
