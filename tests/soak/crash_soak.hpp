// The crash soak's run: cycles of an agent killed at a random moment and resumed by the
// next, each followed by the checks of what the kill kept and lost (see crash_soak.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soak/soak_accounts.hpp"
#include "support/agent_process.hpp"
#include "support/cloud/fake_cloud.hpp"
#include "support/protocol_client.hpp"
#include "support/temp_dir.hpp"
#include "upload/journal/upload_journal.hpp"

namespace qvrn::test {

class CrashSoak {
 public:
  CrashSoak();

  void run();

 private:
  std::filesystem::path sources() const;
  std::filesystem::path target() const;
  std::filesystem::path data() const;
  std::filesystem::path journals() const;

  unsigned next_seed();

  void new_generation();

  bool generation_finished() const;

  UploadFile* upload_by_path(const std::string& path);
  UploadFile* upload_by_name(const std::string& name);

  // The journals on disk, id -> header; a journal that does not load fails the soak.
  std::map<std::string, UploadJournal> load_journals();

  // The request lines of one cycle: hello, session, limits, then every upload resumed or
  // started and the download job.
  std::vector<std::string> cycle_requests(bool limited);

  std::unique_ptr<AgentProcess> launch();

  void run_cycle(int cycle);

  // Sends the lines and expects every one to be answered with success.
  static void send_and_check(ProtocolClient& client, const std::vector<std::string>& lines,
                             int cycle);

  // Waits until the fake cloud has logged every request of the killed agent.
  void settle_cloud();

  void check_and_account(int cycle, const std::vector<RequestRecord>& requests);

  void check_downloads(int cycle, const std::vector<RequestRecord>& requests);

  void check_uploads(int cycle, const std::vector<RequestRecord>& requests);

  // One agent without limits and without a kill takes everything to its end.
  void drain();

  static std::uint64_t download_bound();

  void report();

  std::mt19937_64 random_;
  TempDir root_;
  std::unique_ptr<FakeCloud> cloud_;
  int generation_ = 0;
  std::vector<DownloadFile> downloads_;
  std::vector<UploadFile> uploads_;
  Figures figures_;
  struct {
    std::uint64_t download_loss = 0, upload_loss = 0, refetch = 0, resend = 0;
  } last_;
};

}  // namespace qvrn::test
