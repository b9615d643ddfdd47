/*
 * Holds the progress of a set of uploads or of one download job and turns it into lines for a
 * terminal. Rows and the job id are registered first; apply() then folds the agent's events into
 * them, and events for ids it does not know change no row. The query methods and render() only
 * read that state, so a frame can be drawn at any moment. The caller passes in the time, which the
 * rate meters use for speeds and stalls.
 */
#include "transfer_board.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "units.hpp"

namespace qvrnctl {
namespace {

using json = nlohmann::json;

// Widths in terminal columns. A bar that would get fewer than BAR_MIN is left out, while
// BAR_WANTED is the room a long label has to leave for it.
constexpr int BAR_MAX = 30;
constexpr int BAR_MIN = 5;
constexpr int LABEL_MAX = 40;
constexpr int STATE_MAX = 24;
constexpr int LABEL_MIN = 10;
constexpr int BAR_WANTED = 10;

// Zero when the member is missing, negative, fractional or not a number, so an odd event cannot
// throw here. On a value that is not an object, find() returns end() and the result is zero too.
std::uint64_t number(const json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string text(const json& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives "code: message", or "" without an error object; row_state() uses the emptiness to decide
// whether to add parentheses.
std::string error_text(const json& data) {
  const auto it = data.find("error");
  if (it == data.end() || !it->is_object()) return "";
  return fmt::format("{}: {}", text(*it, "code"), text(*it, "message"));
}

// Display columns of UTF-8 text, counting each code point as one.
int columns(const std::string& s) {
  // Bytes of the form 10xxxxxx continue a code point and are not counted, so the two bytes of "é"
  // make one column.
  return static_cast<int>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `width` columns of `s`, with "…" at the end when cut.
std::string clip(const std::string& s, int width) {
  if (width <= 0) return "";
  if (columns(s) <= width) return s;
  std::string out;
  int used = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool starts = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    // One column is kept for the "…": cutting "abcdef" to 4 gives "abc…". The test is made only
    // where a code point starts, so its continuation bytes are never split from it.
    if (starts && ++used > width - 1) break;
    out += s[i];
  }
  return out + "…";
}

std::string pad(const std::string& s, int width) {
  // The max keeps a text wider than the field from turning into a huge unsigned count of spaces.
  return s + std::string(static_cast<std::size_t>(std::max(0, width - columns(s))), ' ');
}

int percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  // Rounds down, so 999 of 1000 shows 99 and 100 appears only once done has reached total.
  return static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
}

bool is_final_upload_state(const std::string& state) {
  return state == "completed" || state == "failed" || state == "cancelled";
}

}  // namespace

void TransferBoard::add_upload(const std::string& upload_id, const std::string& label,
                               std::uint64_t size) {
  Row row;
  row.label = label;
  row.total = size;
  row.state = "starting";
  // A repeated id leaves the first row in place and is not listed twice. The order list and the
  // map must hold the same ids, because render() looks each one up with at().
  if (uploads_.emplace(upload_id, std::move(row)).second) upload_order_.push_back(upload_id);
}

void TransferBoard::set_job(const std::string& job_id) {
  // Until this is called, apply() turns away the download events and finished() looks at the
  // uploads alone.
  job_id_ = job_id;
}

void TransferBoard::add_file(const std::string& file_id, const std::string& label,
                             std::uint64_t size) {
  // The row's state stays empty until the file ends; row_state() takes that as the sign to derive
  // the text from the job.
  Row row;
  row.label = label;
  row.total = size;
  job_total_ += size;
  if (files_.emplace(file_id, std::move(row)).second) file_order_.push_back(file_id);
}

// Returns true when the event concerned this board, even if no row changed, and false for other
// transfers and unknown event names.
bool TransferBoard::apply(const Event& event, Clock::time_point now) {
  const json& data = event.data;
  if (event.name == "networkState") {
    // A missing "online" counts as online, but data that is not an object counts as offline.
    online_ = data.is_object() && data.value("online", true);
    return true;
  }
  if (!data.is_object()) return false;
  if (event.name == "uploadState" || event.name == "uploadProgress") {
    auto it = uploads_.find(text(data, "uploadId"));
    if (it == uploads_.end()) return false;
    Row& row = it->second;
    if (event.name == "uploadProgress") {
      row.done = number(data, "bytesDone");
      row.total = number(data, "bytesTotal");
      row.rate.add(now, row.done);
      // The overall speed is measured on the sum of all rows, not by adding up their speeds. If
      // one upload falls back far enough to lower the sum, the meter starts afresh.
      std::uint64_t sum = 0;
      for (const auto& [id, r] : uploads_) sum += r.done;
      total_rate_.add(now, sum);
    } else {
      row.state = text(data, "state");
      // Worked out anew on each event, so an upload that leaves a final state counts as unfinished
      // again.
      row.ended = is_final_upload_state(row.state);
      row.failed = row.state == "failed" || row.state == "cancelled";
      row.error = error_text(data);
      // The last progress event may have reported less than the full size; this brings the row to
      // 100%.
      if (row.state == "completed") row.done = row.total;
    }
    return true;
  }
  if (!job_id_ || text(data, "jobId") != *job_id_) return false;
  if (event.name == "downloadState") {
    job_state_ = text(data, "state");
  } else if (event.name == "downloadProgress") {
    job_done_ = number(data, "bytesDone");
    job_total_ = number(data, "bytesTotal");
    files_finished_ = number(data, "filesFinished");
    total_rate_.add(now, job_done_);
    // The event lists only the files in flight, so all flags are cleared first and a file no
    // longer listed stops showing as active.
    for (auto& [id, row] : files_) row.active = false;
    for (const auto& active : data.value("active", json::array())) {
      auto it = files_.find(text(active, "id"));
      if (it == files_.end()) continue;
      it->second.active = true;
      it->second.done = number(active, "bytesDone");
      it->second.rate.add(now, it->second.done);
    }
  } else if (event.name == "downloadFile") {
    auto it = files_.find(text(data, "id"));
    // The event belongs to this job, so it counts as handled although there is no row for the
    // file.
    if (it == files_.end()) return true;
    Row& row = it->second;
    row.state = text(data, "state");
    if (!text(data, "path").empty()) row.label = text(data, "path");
    row.ended = true;
    row.active = false;
    row.failed = row.state == "failed" || row.state == "cancelled";
    row.error = error_text(data);
    // A failed or cancelled file keeps the bytes it had reached.
    if (row.state == "done" || row.state == "skipped") row.done = row.total;
    // Counts ahead until the next downloadProgress replaces the number with the agent's own.
    ++files_finished_;
  } else if (event.name == "downloadJob") {
    job_ended_ = true;
    job_result_ = text(data, "state");
    job_done_ = number(data, "bytesDone");
    // Files that had no final event of their own by the end of the job are closed as cancelled and
    // count as failures.
    for (auto& [id, row] : files_) {
      if (row.ended) continue;
      row.ended = true;
      row.failed = true;
      row.state = "cancelled";
    }
  } else {
    return false;
  }
  return true;
}

bool TransferBoard::finished() const {
  // all_of is true for an empty map, so a board with neither uploads nor a job is finished from
  // the start.
  const bool uploads_done =
      std::ranges::all_of(uploads_, [](const auto& entry) { return entry.second.ended; });
  return uploads_done && (!job_id_ || job_ended_);
}

bool TransferBoard::any_failed() const {
  const auto failed = [](const auto& entry) { return entry.second.failed; };
  // A job that ended in any state but "done" counts as a failure even when no single file failed.
  return std::ranges::any_of(uploads_, failed) || std::ranges::any_of(files_, failed) ||
         (job_ended_ && job_result_ != "done");
}

std::vector<std::string> TransferBoard::unfinished_uploads() const {
  std::vector<std::string> ids;
  for (const auto& id : upload_order_) {
    if (!uploads_.at(id).ended) ids.push_back(id);
  }
  return ids;
}

std::optional<std::string> TransferBoard::unfinished_job() const {
  if (job_id_ && !job_ended_) return job_id_;
  return std::nullopt;
}

// Knows uploads and the job, but not the job's single files: their ids give nullopt.
std::optional<int> TransferBoard::percent(const std::string& id) const {
  if (auto it = uploads_.find(id); it != uploads_.end()) {
    return percent_of(it->second.done, it->second.total);
  }
  if (job_id_ && id == *job_id_) return percent_of(job_done_, job_total_);
  return std::nullopt;
}

std::map<std::string, std::string> TransferBoard::labels() const {
  std::map<std::string, std::string> names;
  for (const auto& [id, row] : uploads_) names[id] = row.label;
  for (const auto& [id, row] : files_) names[id] = row.label;
  return names;
}

// An ended row shows its final state and any error. An upload otherwise shows the agent's word,
// while a file's text comes from the job's state and whether the file is in flight: while the job
// is pausing, active files read "pausing" and the others "paused".
std::string TransferBoard::row_state(const Row& row) const {
  if (row.ended) return row.error.empty() ? row.state : row.state + " (" + row.error + ")";
  const bool is_file = job_id_.has_value() && row.state.empty();
  std::string state = row.state;
  if (is_file) {
    if (job_state_ == "paused")
      state = "paused";
    else if (job_state_ == "pausing")
      state = row.active ? "pausing" : "paused";
    else
      state = row.active ? "downloading" : "queued";
  }
  // Only states that need the network are replaced when offline; a paused or queued row keeps its
  // text.
  const bool moving = state == "uploading" || state == "downloading" || state == "starting";
  if (!online_ && moving) return "waiting for the network";
  return state;
}

TransferBoard::Speed TransferBoard::speed_of(const RateMeter& rate, bool show,
                                             Clock::time_point now) {
  if (!show) return Speed::None;
  return rate.stalled(now) ? Speed::Stalled : Speed::Rate;
}

std::string TransferBoard::render_row(const std::string& label, int label_width, int state_width,
                                      std::uint64_t done, std::uint64_t total, double rate,
                                      Speed shown_speed, const std::string& state,
                                      int width) const {
  const bool show_speed = shown_speed == Speed::Rate;
  std::string speed, eta;
  if (shown_speed == Speed::Stalled) speed = "stalled";
  if (show_speed) {
    speed = format_rate(rate);
    std::optional<std::chrono::seconds> left;
    // A zero rate would divide by zero, and a done above total would wrap around, so both leave
    // the time unknown. With 2000 bytes left at 500 per second it is 4 seconds.
    if (rate > 0 && total >= done) {
      left = std::chrono::seconds(static_cast<long>(static_cast<double>(total - done) / rate));
    }
    eta = format_duration(left);
  }
  const std::string middle = fmt::format(
      " {:>3}% {:>9}/{:<9} {:>11} {}{:<6} ", percent_of(done, total), format_bytes(done),
      format_bytes(total), speed, show_speed ? "ETA " : "    ", eta);
  // The state comes last and may be cut; everything before it lines up across rows.
  const int room = width - 1 - columns(middle) - state_width;
  // On a narrow terminal long labels give way to a short bar.
  label_width = std::min(label_width, std::max(LABEL_MIN, room - 3 - BAR_WANTED));
  // The 3 is for " [" and "]". With 39 columns of room and a 20-column label the bar gets 16, and
  // 20 + 3 + 16 fills the room exactly.
  int bar = std::clamp(room - label_width - 3, 0, BAR_MAX);
  if (bar < BAR_MIN) bar = 0;
  // The label never goes below LABEL_MIN, even when the room is smaller. The line is then too
  // long, and the final clip cuts it from the end, so the state goes first.
  const int shown = std::max(std::min(label_width, room - (bar > 0 ? bar + 3 : 1)), LABEL_MIN);
  std::string line = pad(clip(label, shown), shown);
  if (bar > 0) {
    // Limiting done to total keeps filled within the bar; otherwise bar - filled could go negative
    // and wrap. A quarter done on a 16-column bar gives 4 marks.
    const int filled = total == 0 ? 0
                                  : static_cast<int>(static_cast<double>(bar) *
                                                     static_cast<double>(std::min(done, total)) /
                                                     static_cast<double>(total));
    line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(bar - filled), '.') + "]";
  }
  return clip(line + middle + state, width - 1);
}

std::vector<std::string> TransferBoard::render(int width, int height, Clock::time_point now) const {
  std::vector<std::string> lines;
  // Keeps the frame below the terminal's height: with 24 rows there is room for 22, and the total
  // line makes 23.
  const std::size_t room = static_cast<std::size_t>(std::max(height - 2, 1));
  std::uint64_t done = 0, total = 0;
  std::size_t ended = 0, count = 0;
  std::vector<const Row*> rows;
  for (const auto& id : upload_order_) rows.push_back(&uploads_.at(id));
  for (const auto& id : file_order_) rows.push_back(&files_.at(id));
  for (const Row* row : rows) {
    done += row->done;
    total += row->total;
    ended += row->ended ? 1 : 0;
    ++count;
  }
  // The job's own figures replace the sums, since progress events update only the rows of files in
  // flight.
  if (job_id_) {
    done = job_done_;
    total = job_total_;
  }
  // With more rows than the screen holds, the ones that move come first.
  std::vector<const Row*> shown = rows;
  if (shown.size() > room) {
    // Started but unfinished rows move to the front; the stable partition keeps the order of
    // adding within both groups.
    std::stable_partition(shown.begin(), shown.end(), [](const Row* row) {
      return !row->ended && (row->active || row->done > 0);
    });
    // One line is given up for the "… and N more" below: 30 rows with room for 22 show 21 and "9
    // more".
    shown.resize(room - 1);
  }
  const std::string total_label = fmt::format("total {}/{} {}", job_id_ ? files_finished_ : ended,
                                              count, job_id_ ? "files" : "uploads");
  int label_width = columns(total_label);
  for (const Row* row : shown) label_width = std::max(label_width, columns(row->label));
  label_width = std::min(label_width, LABEL_MAX);
  std::string total_state;
  if (finished())
    total_state = any_failed() ? "finished with failures" : "all done";
  else if (!online_)
    total_state = "waiting for the network";
  else if (job_id_ && job_state_ != "running")
    total_state = job_state_;
  // Room for the longest state, so that what comes before it lines up across rows.
  int state_width = columns(total_state);
  for (const Row* row : shown) state_width = std::max(state_width, columns(row_state(*row)));
  state_width = std::min(state_width, STATE_MAX);
  for (const Row* row : shown) {
    const std::string state = row_state(*row);
    // A row at rest shows no speed; otherwise it would read "stalled" once STALL_AFTER had passed.
    const bool still = state == "paused" || state == "pausing";
    lines.push_back(render_row(row->label, label_width, state_width, row->done, row->total,
                               row->rate.bytes_per_second(now),
                               speed_of(row->rate, !row->ended && !still, now), state, width));
  }
  if (shown.size() < rows.size()) {
    lines.push_back(clip(fmt::format("  … and {} more", rows.size() - shown.size()), width - 1));
  }
  const bool job_still = job_id_ && (job_state_ == "paused" || job_state_ == "pausing");
  // The total goes through the same renderer with the same widths, so its columns line up with the
  // rows above.
  lines.push_back(render_row(
      total_label, label_width, state_width, done, total, total_rate_.bytes_per_second(now),
      speed_of(total_rate_, !finished() && !job_still, now), total_state, width));
  return lines;
}

}  // namespace qvrnctl
