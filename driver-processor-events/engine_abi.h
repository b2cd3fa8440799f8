#pragma once

// The entry points that an engine library exports, as the loader calls
// them. It sits beside the event record, which the engine side shares too,
// so that the loader, the simulated engine and the test engines agree on
// one set of signatures without the engine reaching into the manager.
//
// Every result is a 16-bit unsigned value; 0 is success. Texts are
// NUL-terminated UTF-8 and valid only during the call.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t (*PROCESSOR_Load_fn)(void);
typedef uint16_t (*PROCESSOR_Init_fn)(const char* base_path, const char* config_name, bool config_err);
typedef uint16_t (*PROCESSOR_SetExternalVersions_fn)(const char* versions_json);
typedef uint16_t (*PROCESSOR_ConnectAndListen_fn)(void);
typedef uint16_t (*PROCESSOR_SendNewEventIn_fn)(const char* event_json);
// Waits until an event is ready (or the engine terminates); *size 0 means
// no event.
typedef uint16_t (*PROCESSOR_GetNextEventOut_fn)(int32_t* size);
// Fills exactly the announced number of bytes, without a terminator.
typedef uint16_t (*PROCESSOR_GetNextEventOutData_fn)(char* buffer);
typedef uint16_t (*PROCESSOR_Terminate_fn)(void);

#ifdef __cplusplus
}
#endif

// Visibility for the engine side: only the entry points leave the library.
#define QOR_ENGINE_EXPORT __attribute__((visibility("default")))
