// Libraries that only a few commands need (libcurl for a published key, libsecret for the OS
// keyring, and the dozens of libraries they pull in) are opened on first use rather than linked:
// mapping and relocating them at start-up cost every command more than most commands spend on
// their own work.
#pragma once

#include <string>

namespace txq::platform {

// The symbol `name` of the shared library `soname`, which is opened once, on first use, and kept
// open. Null when the library or the symbol cannot be found; then `error`, when given, receives
// the loader's reason.
void* shared_symbol(const char* soname, const char* name, std::string* error = nullptr);

// shared_symbol as a pointer to a function of type F (use the declaration from the library's own
// header: `shared_function<decltype(curl_easy_init)>(...)`).
template <typename F>
F* shared_function(const char* soname, const char* name, std::string* error = nullptr) {
  return reinterpret_cast<F*>(shared_symbol(soname, name, error));
}

}  // namespace txq::platform
