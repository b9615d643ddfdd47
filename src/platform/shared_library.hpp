// A shared library loaded while the agent runs rather than when it starts, for dependencies
// that an agent which never transfers anything should not map at all (libcurl with the
// libraries it brings, libcrypto). A loaded library stays loaded until the process ends.
#pragma once

#include <expected>
#include <string>

namespace qvrn {

class SharedLibrary {
 public:
  // Loads `soname` (such as "libcurl.so.4") and binds all its symbols now; the loader's
  // message when it cannot. Safe from any thread; loading a loaded library again is cheap.
  static std::expected<SharedLibrary, std::string> open(const char* soname);

  // Points `slot` at the function `name` of this library or of a library it loaded; false
  // when there is none, and `slot` is left alone (the first such name is kept).
  template <class F>
  bool bind(F& slot, const char* name) {
    void* found = symbol(name);
    if (found == nullptr) {
      if (first_missing_.empty()) first_missing_ = name;
      return false;
    }
    slot = reinterpret_cast<F>(found);
    return true;
  }
  // The first name bind could not find; empty when it found every one.
  const std::string& first_missing() const { return first_missing_; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;

  void* handle_;
  std::string first_missing_;
};

}  // namespace qvrn
