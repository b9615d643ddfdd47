#include "upload/source_file.hpp"

#include <cerrno>

#include "platform/os_error.hpp"

namespace qvrn {

std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::expected<SourceFacts, std::string> source_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
  return SourceFacts{static_cast<std::uint64_t>(st.st_size), modified_ms(st)};
}

}  // namespace qvrn
