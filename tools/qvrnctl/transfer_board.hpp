// What a transfer command shows: one row per upload or downloaded file with bytes, rate,
// ETA and state, and a total row, kept up to date from the agent's events. Pure: events
// and the time come in, lines of text go out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_link.hpp"
#include "rate_meter.hpp"

namespace qvrnctl {

class TransferBoard {
 public:
  using Clock = RateMeter::Clock;

  // An upload this command started.
  void add_upload(const std::string& upload_id, const std::string& label, std::uint64_t size);
  // The download job this command started, and its files.
  void set_job(const std::string& job_id);
  void add_file(const std::string& file_id, const std::string& label, std::uint64_t size);
  void set_online(bool online) { online_ = online; }

  // Takes in one event; true when it concerned this board.
  bool apply(const Event& event, Clock::time_point now);

  // Every upload has ended, and so has the job if there is one.
  bool finished() const;
  // Something ended other than completed (failed or cancelled).
  bool any_failed() const;
  std::vector<std::string> unfinished_uploads() const;
  std::optional<std::string> unfinished_job() const;

  // Percent done of one upload, or of the job for a job id; nullopt when unknown.
  std::optional<int> percent(const std::string& id) const;
  // The label of an upload or file id, for readable lines.
  std::map<std::string, std::string> labels() const;

  // The rows and the total row, each at most `width` - 1 columns, at most `height` - 1 lines.
  std::vector<std::string> render(int width, int height, Clock::time_point now) const;

 private:
  struct Row {
    std::string label;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string state;
    bool active = false;  // a file being fetched now
    bool ended = false;
    bool failed = false;
    std::string error;
    RateMeter rate;
  };

  // What the speed column shows: the rate and ETA, "stalled" when no byte came for a while,
  // or nothing (ended, paused).
  enum class Speed { Rate, Stalled, None };
  static Speed speed_of(const RateMeter& rate, bool show, Clock::time_point now);

  std::string row_state(const Row& row) const;
  std::string render_row(const std::string& label, int label_width, int state_width,
                         std::uint64_t done, std::uint64_t total, double rate, Speed speed,
                         const std::string& state, int width) const;

  std::map<std::string, Row> uploads_;
  std::vector<std::string> upload_order_;
  std::optional<std::string> job_id_;
  std::map<std::string, Row> files_;
  std::vector<std::string> file_order_;
  std::string job_state_ = "running";
  bool job_ended_ = false;
  std::string job_result_;
  std::uint64_t job_done_ = 0;
  std::uint64_t job_total_ = 0;
  std::uint64_t files_finished_ = 0;
  RateMeter total_rate_;
  bool online_ = true;
};

}  // namespace qvrnctl
