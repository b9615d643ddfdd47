/*
 * Creates a uniquely named temporary folder and deletes it with its contents on destruction; a
 * failed creation throws, while clean-up errors are ignored.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace qvrn::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvrn-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make folders a test locked down removable again before deleting.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are left out because permissions() follows them and would change a target that may lie
    // outside this folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace qvrn::test
