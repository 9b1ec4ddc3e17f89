/* Visibility and calling-convention macros shared by the public C headers. */
#ifndef TESSORADB_EXPORT_H
#define TESSORADB_EXPORT_H

#if defined(__GNUC__)
#define TESSORADB_EXPORT __attribute__((visibility("default")))
#else
#define TESSORADB_EXPORT
#endif

#ifdef __cplusplus
#define TESSORADB_EXTERN_C_BEGIN extern "C" {
#define TESSORADB_EXTERN_C_END }
#else
#define TESSORADB_EXTERN_C_BEGIN
#define TESSORADB_EXTERN_C_END
#endif

#endif
