/*
 * Looks up symbols in libraries opened at run time, keeping one handle per soname in a map, with a
 * mutex held for the whole call.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace txq::platform {

void* shared_symbol(const char* soname, const char* name, std::string* error) {
  static std::mutex mutex;
  static std::map<std::string, void*, std::less<>> handles;
  std::lock_guard<std::mutex> guard(mutex);
  // A new soname starts as a null entry. A failed open leaves it null, so a later call tries
  // again.
  void*& handle = handles[soname];
  if (handle == nullptr) {
    // Local: the library's symbols must not stand in for another library's of the same name.
    handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      if (error != nullptr) *error = why != nullptr ? why : std::string("cannot open ") + soname;
      return nullptr;
    }
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr && error != nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : std::string(soname) + " has no symbol " + name;
  }
  return symbol;
}

}  // namespace txq::platform
