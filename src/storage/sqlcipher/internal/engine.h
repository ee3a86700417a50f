// The engine callbacks and the small native helpers of the driver (the qv_ functions).
// Only the driver includes this header.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvel::sqlcipher::internal {

// The cancel flag shared with the progress and busy handlers and with a session's context
// hook: 0 = run, 1 = stop. Written by atomic exchange, read atomically.
struct qv_cancel_flag {
  std::atomic<int32_t> cancelled{0};
};

// A new flag holding 0, or null when allocation fails.
qv_cancel_flag* qv_cancel_new();
void qv_cancel_free(qv_cancel_flag* flag);
// Atomically exchanges the flag's value with `value`; returns the old value.
int32_t qv_cancel_set(qv_cancel_flag* flag, int32_t value);

// Progress handler: the flag's value (non-zero interrupts the running statement).
int qv_progress(void* flag);
// Busy handler: 0 (give up) when the flag is set or after 500 calls; otherwise sleeps 10 ms
// and returns 1 when the flag is still clear.
int qv_busy(void* flag, int count);
// Installs both handlers with `flag`: the progress handler every 1000 instructions.
void qv_handlers(sqlite3* db, qv_cancel_flag* flag);

// Writes zero to each byte of `buffer`, then frees it (a buffer from malloc).
void qv_erase_free(void* buffer, size_t length);

// Binds `length` bytes as text (`text`) or blob, the engine copying them; a null `data`
// binds a zero-length value, never SQL null.
int qv_bind_bytes(sqlite3_stmt* stmt, int index, const void* data, size_t length, bool text);

// The transaction authorizer of encrypted connections. `armed` points to the connection's
// flag: while it is false (outside a transaction body) every action is allowed. A null
// `armed` always applies the rules.
int qv_authorize(void* armed, int action, const char* a, const char* b, const char* c,
                 const char* d);
// Registers `qv_authorize` with `armed` for the life of the connection. Registered once, at
// open: registering an authorizer expires every compiled statement of the connection.
void qv_restrict(sqlite3* db, const bool* armed);
// The authorizer of reference transactions, and its registration, with the same flag.
int qv_authorize_reference(void* armed, int action, const char* a, const char* b, const char* c,
                           const char* d);
void qv_reference(sqlite3* db, const bool* armed);

}  // namespace quorvel::sqlcipher::internal
