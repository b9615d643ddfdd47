// File flags the transfer code asks about.
#pragma once

#include <sys/stat.h>

#include <functional>

namespace qvrn {

// Whether a file's data lives only in a cloud folder (macOS SF_DATALESS). Linux has no
// such files, so the system query always says no; tests inject their own.
using DatalessQuery = std::function<bool(const struct stat&)>;
bool system_is_dataless(const struct stat& st);

}  // namespace qvrn
