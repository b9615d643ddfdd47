#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/file_space.hpp"

namespace qvrn {

int reserve_space(int fd, std::uint64_t size) {
  // fallocate plays F_PREALLOCATE: there is no contiguous-first flavour to try.
  int rc;
  do {
    rc = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  return errno == EOPNOTSUPP ? ENOTSUP : errno;
}

int set_quarantine(int fd, const std::string& value) {
  return ::fsetxattr(fd, QUARANTINE_ATTRIBUTE, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

}  // namespace qvrn
