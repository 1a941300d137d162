// The lock of a process-wide cache of public values: a reader-writer lock where the C++ library
// has threads, and nothing at all in a build without them (the browser module runs on one thread,
// and its C++ library has no shared_mutex).
#pragma once

#include <cstddef>  // brings in the library's configuration

#if defined(_LIBCPP_HAS_NO_THREADS)

namespace tessal_core::crypto {

struct CacheMutex {};
struct CacheReadLock {
  explicit CacheReadLock(CacheMutex&) {}
};
struct CacheWriteLock {
  explicit CacheWriteLock(CacheMutex&) {}
};

}  // namespace tessal_core::crypto

#else

#include <mutex>
#include <shared_mutex>

namespace tessal_core::crypto {

using CacheMutex = std::shared_mutex;
using CacheReadLock = std::shared_lock<std::shared_mutex>;
using CacheWriteLock = std::unique_lock<std::shared_mutex>;

}  // namespace tessal_core::crypto

#endif
