// What the crash soak runs and what it keeps account of: its options, the files of a
// generation, and the figures of its report.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "soak/byte_ledger.hpp"
#include "support/test_values.hpp"

namespace qvrn::test {

inline constexpr std::uint64_t CONNECTIONS = 4;
inline constexpr std::uint64_t DOWNLOAD_RATE = 48 * MiB;  // bytes per second while killing
inline constexpr std::uint64_t UPLOAD_RATE = 48 * MiB;
inline constexpr auto LONGEST_RUN =
    std::chrono::milliseconds(1600);  // a cycle's agent lives up to this long after its requests

struct SoakOptions {
  int cycles = 20;
  std::uint64_t seed = 20261216;
};
// Set once by main from the command line, before the soak runs.
extern SoakOptions g_options;

struct DownloadSpec {
  std::uint64_t size;
};
inline const DownloadSpec DOWNLOADS[] = {{20 * MiB + 123}, {17 * MiB}, {9 * MiB + 1}, {3 * MiB}};

struct UploadSpec {
  std::uint64_t size;
  std::uint64_t concurrency;
};
inline const UploadSpec UPLOADS[] = {{4 * PART - 1000, 3}, {3 * PART - 7, 2}, {PART + 4096, 1}};

// One file of the download job and its account.
struct DownloadFile {
  std::string id;    // also the name served by the cloud
  std::string name;  // the relative path
  std::string bytes;
  std::string sha;
  Intervals asked;  // every byte asked for in an earlier cycle
  Intervals lost;   // asked for, then lost by a kill, not asked for again yet
};

// One upload (by source path) and its account, in part numbers.
struct UploadFile {
  std::filesystem::path path;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t concurrency = 1;
  std::string sha;
  std::map<std::uint32_t, std::string> part_etags;  // the MD5 ETag of every part
  Intervals sent;                                   // parts PUT in an earlier cycle
  Intervals lost;                                   // PUT, then lost by a kill
  std::string history;     // what each cycle sent and kept, for a failure's message
  bool verified = false;   // the cloud holds it complete and identical
  bool completed = false;  // ... and no journal names it any more

  std::uint32_t parts() const { return static_cast<std::uint32_t>((size + PART - 1) / PART); }
  std::uint64_t part_length(std::uint32_t n) const {
    return std::min(PART, size - (std::uint64_t{n} - 1) * PART);
  }
};

struct Figures {
  int cycles = 0;
  int generations_done = 0;
  int instant_kills = 0;
  std::uint64_t worst_download_loss = 0;  // bytes in flight lost at one kill
  std::uint64_t worst_refetch = 0;        // bytes asked again in one cycle
  std::uint64_t total_refetch = 0;
  std::uint64_t probes = 0;
  std::uint64_t worst_upload_loss = 0;  // bytes of parts lost at one kill, one upload
  std::uint64_t worst_resend = 0;       // bytes of parts sent again in one cycle
  std::uint64_t total_resend = 0;
  std::uint64_t bytes_downloaded = 0;  // of finished files
  std::uint64_t bytes_uploaded = 0;
  int stale_journals = 0;
};

}  // namespace qvrn::test
