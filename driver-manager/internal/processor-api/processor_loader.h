#pragma once

// The loader layer: C-linkage functions that hold the engine library's
// handle, open and close it and forward each call to the engine's entry
// point of the same name.
//
// One library per process. Results of the forwarders:
//   -1          no library is loaded
//   -2          the library has no entry point of that name
//   0           the engine reported success
//   1..65535    the engine's own failure code (widened without sign)
//
// These functions carry the engine's own names, so they are kept out of the
// program's dynamic symbol table: an engine library that calls one of its
// own entry points must never end up in ours instead.

#include <stdbool.h>
#include <stdint.h>

#define QOR_LOADER_API __attribute__((visibility("hidden")))

#ifdef __cplusplus
extern "C" {
#endif

// Opens the library (lazy binding) and, when it exports PROCESSOR_Load, calls
// it once. Returns the loaded flag. Refused (false) while another library is
// open.
QOR_LOADER_API bool PROCESSOR_LoadLibrary(const char* path);
QOR_LOADER_API bool PROCESSOR_IS_LOADED(void);
// The dynamic loader's last error text ("" when none).
QOR_LOADER_API const char* PROCESSOR_GetLastError(void);

QOR_LOADER_API int64_t PROCESSOR_Init(const char* path, const char* config_name, bool config_err);
QOR_LOADER_API int64_t PROCESSOR_SendNewEventIn(const char* event_json);
QOR_LOADER_API int64_t PROCESSOR_GetNextEventOut(int32_t* size);
QOR_LOADER_API int64_t PROCESSOR_GetNextEventOutData(char* buffer);
QOR_LOADER_API int64_t PROCESSOR_ConnectAndListen(void);
QOR_LOADER_API int64_t PROCESSOR_SetExternalVersions(const char* versions_json);

// Calls the engine's PROCESSOR_Terminate (when exported) so that a waiting
// PROCESSOR_GetNextEventOut returns, refuses new calls (-1), waits until the
// calls in progress have returned and closes the library. Returns the
// loader's close result (0 on success), -1 when nothing is loaded.
QOR_LOADER_API int64_t PROCESSOR_CloseLibrary(void);

#ifdef __cplusplus
}
#endif
