#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace qvrn {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  // Local: the library's symbols serve only the bindings asked for, never other lookups.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load ") + soname + ": " +
                           (why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const {
  return ::dlsym(handle_, name);
}

}  // namespace qvrn
