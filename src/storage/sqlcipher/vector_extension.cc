#include "storage/sqlcipher/vector_extension.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

extern "C" const unsigned char quorvel_vec0_start[];
extern "C" const unsigned char quorvel_vec0_end[];

namespace quorvel::sqlcipher {
namespace {

using VecInit = int (*)(sqlite3*, char**, const void*);

struct Loaded {
  VecInit init = nullptr;
  const void* api = nullptr;
};

const void* g_captured_api = nullptr;

extern "C" int CaptureApi(sqlite3*, const char**, const void* api) {
  g_captured_api = api;
  return SQLITE_OK;
}

// Writes the embedded library to a memory file and opens it from there.
VecInit LoadLibrary() {
  int fd = memfd_create("quorvel-sqlite-vec", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  const unsigned char* p = quorvel_vec0_start;
  size_t left = static_cast<size_t>(quorvel_vec0_end - quorvel_vec0_start);
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) {
      close(fd);
      return nullptr;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  close(fd);  // the mapping stays
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<VecInit>(dlsym(handle, "sqlite3_vec_init"));
}

const Loaded& Load() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    // Auto-extensions run on every new connection and receive the engine's API routines;
    // one throw-away in-memory connection hands them over, then the hook is removed.
    auto hook = reinterpret_cast<void (*)(void)>(&CaptureApi);
    if (sqlite3_auto_extension(hook) != SQLITE_OK) return;
    sqlite3* db = nullptr;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
    sqlite3_close_v2(db);
    sqlite3_cancel_auto_extension(hook);
    loaded.api = g_captured_api;
    if (loaded.api != nullptr) loaded.init = LoadLibrary();
  });
  return loaded;
}

}  // namespace

int qv_vec(sqlite3* db) {
  const Loaded& l = Load();
  if (l.init == nullptr) return SQLITE_ERROR;
  char* err = nullptr;
  int rc = l.init(db, &err, l.api);
  if (err != nullptr) sqlite3_free(err);
  return rc;
}

}  // namespace quorvel::sqlcipher
