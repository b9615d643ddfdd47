// Transfers are background work, through the real binary: while uploads and downloads run,
// every thread of the agent but the io thread (its first) runs at a lower priority, so a
// client's request is answered at once however busy the transfers are.
#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/hashing.hpp"
#include "support/test_values.hpp"
#include "support/upload_agent.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct TaskPriority {
  std::string name;
  int policy = -1;
  int nice = 0;
};

// Every thread of `pid` by its id, from /proc/{pid}/task/{tid}/stat (nice is field 19,
// the policy field 41; both counted after the name in parentheses, which may hold spaces).
std::map<pid_t, TaskPriority> task_priorities(pid_t pid) {
  std::map<pid_t, TaskPriority> tasks;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    // A thread may end between the listing and the read: libstdc++ then throws from the
    // stream, and the thread is simply not there.
    std::string text;
    try {
      std::ifstream stat(it->path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;  // it ended
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), {});
    if (fields.size() < 39) continue;
    TaskPriority task{text.substr(open + 1, close - open - 1), std::stoi(fields[38]),
                      std::stoi(fields[16])};
    tasks[static_cast<pid_t>(std::stol(it->path().filename().string()))] = task;
  }
  return tasks;
}

bool background(const TaskPriority& task, int io_nice) {
  return task.policy == SCHED_BATCH && task.nice == background_nice(io_nice);
}

// This thread's nice value, which an agent it starts inherits (a test run may be niced).
int own_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(errno, 0);
  return nice;
}

class BackgroundThreads : public UploadAgent {
 protected:
  // While transfers run, every thread of the agent but its io thread (which runs at
  // `io_nice`) runs background_nice(io_nice) under SCHED_BATCH.
  void expect_every_transfer_thread_below_the_io_thread(int io_nice);
};

TEST_F(BackgroundThreads, EveryTransferThreadRunsBelowTheIoThread) {
  expect_every_transfer_thread_below_the_io_thread(own_nice());
}

// A desktop may start the agent niced: its transfer threads keep the same gap below its
// io thread, and are never raised above it.
TEST_F(BackgroundThreads, AnAgentStartedNicedKeepsTheGap) {
  client.reset();
  agent = std::make_unique<RunningAgent>(
      AgentLaunch{{"--data-dir", (dir.path() / "data").string()}, {}, {"nice", "-n", "5"}});
  client = agent->greeted_client();
  set_session(TOKEN, cloud.origin());
  expect_every_transfer_thread_below_the_io_thread(std::min(own_nice() + 5, WEAKEST_NICE));
}

void BackgroundThreads::expect_every_transfer_thread_below_the_io_thread(int io_nice) {
  // Part PUTs held by the store and a GET stalled by the server: upload threads, the
  // download job's threads and its connection thread all stay while they are looked at.
  // The PUTs are held for good, so the upload goes first; the stall is over in seconds,
  // so the download starts once the PUTs are in.
  cloud.hold_puts_until(1000, 10min);
  const std::string upload = start_upload(make_file("two.bin", 2 * PART), 2)["uploadId"];
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && cloud.puts_in_flight() < 2)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(cloud.puts_in_flight(), 2u);

  const std::string bytes = pattern_bytes(1 << 20, 5);
  cloud.script("get", {Fault::stall(4s, 1000)});
  json files = json::array({{{"id", "slow"},
                             {"url", cloud.add_file("slow.bin", bytes)},
                             {"size", bytes.size()},
                             {"relativePath", "slow.bin"}}});
  const json download = client->request(
      "downloadStart", {{"targetDir", (dir.path() / "Downloads").string()}, {"files", files}});
  ASSERT_TRUE(download["ok"].get<bool>()) << download.dump();
  const pid_t pid = agent->process().pid();
  auto download_threads = [&] {
    std::size_t count = 0;
    for (const auto& [tid, task] : task_priorities(pid))
      count += task.name.starts_with("download-");
    return count;
  };
  while (std::chrono::steady_clock::now() < deadline && download_threads() == 0)
    std::this_thread::sleep_for(5ms);
  ASSERT_GT(download_threads(), 0u);

  // A thread just started may not have lowered itself yet: one that is still at the io
  // thread's level half a second later never will.
  const auto first = task_priorities(pid);
  std::this_thread::sleep_for(500ms);
  const auto second = task_priorities(pid);
  ASSERT_TRUE(first.contains(pid));
  EXPECT_EQ(first.at(pid).policy, SCHED_OTHER);
  EXPECT_EQ(first.at(pid).nice, io_nice);
  EXPECT_GE(first.size(), 5u) << "the io thread, two PUTs, a job's threads";
  // ThreadSanitizer's runtime starts a thread of its own when the program starts its first
  // one; it keeps the process's name and is not the agent's to lower.
#if defined(__SANITIZE_THREAD__)
  int runtime_threads = 1;
#else
  int runtime_threads = 0;
#endif
  for (const auto& [tid, task] : first) {
    if (tid == pid || background(task, io_nice)) continue;
    const auto later = second.find(tid);
    if (later == second.end() || background(later->second, io_nice)) continue;
    if (task.name == "qvrn-agent" && runtime_threads > 0) {
      --runtime_threads;
      continue;
    }
    ADD_FAILURE() << "thread " << tid << " (" << task.name << ") policy " << task.policy << " nice "
                  << task.nice;
  }

  EXPECT_TRUE(client->request("cancelUpload", {{"uploadId", upload}})["ok"].get<bool>());
  EXPECT_TRUE(client->request("downloadCancel", {{"jobId", download["result"]["jobId"]}})["ok"]
                  .get<bool>());
  cloud.release_puts();
}

}  // namespace
}  // namespace qvrn::test
