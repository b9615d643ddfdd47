// Uploads through the real binary against the fake cloud: start, watch, pause, resume,
// cancel, list, restart after a crash. Bytes are compared by SHA-256.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/hashing.hpp"
#include "support/test_values.hpp"
#include "support/upload_agent.hpp"
#include "upload/journal/upload_journal.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The plain run from start to end. Every list and object is compared whole, so an extra state, a
// missing field or a repeated "completing" fails as surely as a wrong value.
TEST_F(UploadAgent, MultiPartAtConcurrencyFourEveryEventInOrderAndJournalGone) {
  const std::uint64_t size = 4 * PART + 12345;  // five parts, the last one short
  const fs::path source = make_file("report.bin", size);
  cloud.hold_puts_until(4, 10s);

  const json started = start_upload(source, 4);
  const std::string id = started["uploadId"];
  // partsTotal is the size divided by the part size, rounded up: four whole parts and 12345 bytes
  // more make five.
  EXPECT_EQ(started, json({{"concurrency", 4},
                           {"fileName", "report.bin"},
                           {"partBytes", PART},
                           {"partsTotal", 5},
                           {"size", size},
                           {"uploadId", id}}));
  const auto events = events_until(id, "completed");
  EXPECT_EQ(states_of(events, id),
            (std::vector<std::string>{"uploading", "completing", "completed"}));

  // Progress only after "uploading", never going back, and whole before "completed".
  bool uploading = false;
  std::uint64_t last_bytes = 0;
  json last_progress;
  // Equal byte counts in a row are allowed, smaller ones are not. If no progress event came at
  // all, last_progress stays null and the comparison after the loop fails.
  for (const auto& e : events) {
    if (e["event"] == "uploadState" && e["data"]["state"] == "uploading") uploading = true;
    if (e["event"] != "uploadProgress") continue;
    EXPECT_TRUE(uploading);
    EXPECT_GE(e["data"]["bytesDone"].get<std::uint64_t>(), last_bytes);
    last_bytes = e["data"]["bytesDone"];
    last_progress = e["data"];
  }
  EXPECT_EQ(last_progress, json({{"bytesDone", size},
                                 {"bytesTotal", size},
                                 {"partsDone", 5},
                                 {"partsTotal", 5},
                                 {"uploadId", id}}));
  // An exact count, checked from both sides. The hold above keeps the first PUTs open until four
  // are in flight, so quick ones cannot slip by one after another, and a fifth at the same time
  // would raise the maximum.
  EXPECT_EQ(cloud.max_puts_in_flight(), 4u);

  const auto uploads = cloud.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(assembled_sha(uploads[0].id), sha256_file(source));
  // Checked right after the "completed" event without a wait, so the agent has to remove both
  // journal files before it announces the end.
  EXPECT_FALSE(fs::exists(journals() / (id + ".json")));
  EXPECT_FALSE(fs::exists(journals() / (id + ".parts")));
  EXPECT_EQ(client->request("listUploads")["result"]["uploads"], json::array());
}

// A SIGKILL leaves the agent no chance to tidy up, so what the next one knows comes from the
// journal on disk. One worker at two parts a second needs about three seconds for six parts, which
// leaves time to kill it between the second part and the last.
TEST_F(UploadAgent, KilledMidUploadResumesOnlyTheUnrecordedParts) {
  const std::uint64_t size = 6 * PART;
  const fs::path source = make_file("big.bin", size);
  limit_uploads(2 * PART);
  const std::string id = start_upload(source, 1)["uploadId"];
  ASSERT_TRUE(wait_recorded(id, 2));

  ::kill(agent->process().pid(), SIGKILL);
  // The journal is read only once the process is gone, when it can append nothing more. A third
  // part may have been recorded between the wait and the signal, so the checks below use what was
  // kept and do not assume two.
  ASSERT_TRUE(agent->process().wait_exit().has_value());
  const std::set<std::uint32_t> kept = recorded(id);
  const std::size_t puts_before = cloud.requests("put").size();
  start();

  auto listed = client->request("listUploads")["result"]["uploads"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["state"], "interrupted");
  EXPECT_EQ(listed[0]["partsDone"], kept.size());
  // Exact because the file is a whole number of parts; with a short last part among those kept,
  // the product would be too large.
  EXPECT_EQ(listed[0]["bytesDone"], kept.size() * PART);
  // Taken now because a completed upload leaves the list, and the assembled bytes can only be
  // looked up by the service's id.
  const std::string server = listed[0]["fileId"];
  // Nothing resumes by itself.
  EXPECT_FALSE(client->next_event("uploadState", 300ms).has_value());

  auto resumed = client->request("resumeUpload", {{"uploadId", id}});
  EXPECT_EQ(resumed["result"],
            json({{"partsDone", kept.size()}, {"partsTotal", 6}, {"uploadId", id}}));
  events_until(id, "completed");

  // With parts 1 and 2 kept, the new agent must send 3, 4, 5 and 6: a kept part sent again or a
  // missing one left out makes the sets differ. PUTs before puts_before belong to the killed
  // agent.
  std::set<std::uint32_t> sent_after;
  const auto puts = cloud.requests("put");
  for (std::size_t i = puts_before; i < puts.size(); ++i) sent_after.insert(*puts[i].part);
  std::set<std::uint32_t> missing;
  for (std::uint32_t n = 1; n <= 6; ++n) {
    if (!kept.contains(n)) missing.insert(n);
  }
  EXPECT_EQ(sent_after, missing);
  EXPECT_EQ(assembled_sha(server), sha256_file(source));
  EXPECT_FALSE(fs::exists(journals() / (id + ".json")));
}

// A pause stops a run with two workers busy, the upload stays listed, and a later resume finishes
// it with the right bytes. At two parts a second the four parts take about two seconds, so the
// pause falls in the middle.
TEST_F(UploadAgent, PauseWithPartsInFlightThenResumeAndComplete) {
  const std::uint64_t size = 4 * PART;
  const fs::path source = make_file("paused.bin", size);
  limit_uploads(2 * PART);
  const std::string id = start_upload(source, 2)["uploadId"];
  wait_bytes(id);

  auto paused = client->request("pauseUpload", {{"uploadId", id}});
  EXPECT_EQ(paused["result"], json({{"state", "pausing"}, {"uploadId", id}}));
  // Asking again while the first pause is under way is no error and gets the same answer. It
  // causes no second event either: the list below holds a single "pausing".
  EXPECT_EQ(client->request("pauseUpload", {{"uploadId", id}})["result"]["state"], "pausing");
  auto events = events_until(id, "paused");
  // The "uploading" state is not in this list because wait_bytes has already read past it;
  // progress comes only after that state.
  EXPECT_EQ(states_of(events, id), (std::vector<std::string>{"pausing", "paused"}));
  auto listed = client->request("listUploads")["result"]["uploads"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "paused");
  // Listing asks only who is signed in: a session without a device id still sees its uploads.
  auto no_device = client->request(
      "setSession",
      {{"accessToken", TOKEN}, {"refreshToken", "refresh-0123"}, {"apiOrigin", cloud.origin()}});
  ASSERT_TRUE(no_device["ok"].get<bool>()) << no_device.dump();
  EXPECT_EQ(client->request("listUploads")["result"]["uploads"].size(), 1u);
  // The device id has to be back before the resume: listing does without it, but a run is refused
  // with noSession.
  set_session(TOKEN, cloud.origin());

  // Zero lifts the limit, so the remaining parts go at full speed.
  limit_uploads(0);
  auto resumed = client->request("resumeUpload", {{"uploadId", id}});
  ASSERT_TRUE(resumed["ok"].get<bool>()) << resumed.dump();
  events_until(id, "completed");
  EXPECT_EQ(assembled_sha(cloud.uploads()[0].id), sha256_file(source));
}

// A resume that overtakes a pause turns the stopping run round. The client sees "pausing" followed
// directly by "uploading", with no "paused" between them, and needs no second resume.
TEST_F(UploadAgent, ResumeWhilePausingRestartsWithoutAPausedEvent) {
  const fs::path source = make_file("again.bin", 3 * PART);
  limit_uploads(2 * PART);
  const std::string id = start_upload(source, 1)["uploadId"];
  wait_bytes(id);

  EXPECT_EQ(client->request("pauseUpload", {{"uploadId", id}})["result"]["state"], "pausing");
  auto resumed = client->request("resumeUpload", {{"uploadId", id}});
  ASSERT_TRUE(resumed["ok"].get<bool>()) << resumed.dump();
  // Only the total is compared: how many parts were done at this moment depends on timing.
  EXPECT_EQ(resumed["result"]["partsTotal"], 3);
  limit_uploads(0);
  auto events = events_until(id, "completed");
  EXPECT_EQ(states_of(events, id),
            (std::vector<std::string>{"pausing", "uploading", "completing", "completed"}));
  // Proves that the resume met an upload still pausing. Had the pause ended first, the resume
  // would have been an ordinary one and this line would not be logged.
  EXPECT_TRUE(agent->process().wait_for_log("upload " + id + " resumed while pausing: "));
  EXPECT_EQ(assembled_sha(cloud.uploads()[0].id), sha256_file(source));
}

// A start and a pauseAll in a single write reach the agent together, so the pause is handled
// before the run makes its first service call. The upload must still exist afterwards, paused and
// able to be resumed.
TEST_F(UploadAgent, PauseArrivingWithTheStartEndsTheRunBeforeItBegins) {
  const fs::path source = make_file("early.bin", 3 * PART);
  const json start = {
      {"v", 1},
      {"id", 90},
      {"method", "startUpload"},
      {"params", {{"path", source.string()}, {"projectId", PROJECT}, {"partBytes", PART}}}};
  const json pause = {{"v", 1}, {"id", 91}, {"method", "pauseAll"}};
  // Two separate requests would not do: waiting for the start's answer would give the run time to
  // reach the service.
  client->send_raw(start.dump() + "\n" + pause.dump() + "\n");

  std::vector<std::string> states;
  // The upload's id is not known here, since the start's answer is not picked out, so the loop
  // gathers states of whichever upload reports them. This is the only one. On a time-out the list
  // falls short and the comparison below fails.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         (states.empty() || states.back() != "paused")) {
    if (auto event = client->next_event("uploadState", 1s))
      states.push_back((*event)["data"]["state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"pausing", "paused"}));
  // The service has not heard of the upload yet, though the agent has journalled it: the list
  // below shows it, and the initiate call is left to the resumed run.
  EXPECT_TRUE(cloud.requests("initiate").empty());
  auto listed = client->request("listUploads")["result"]["uploads"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "paused");

  auto resumed = client->request("resumeUpload", {{"uploadId", listed[0]["uploadId"]}});
  ASSERT_TRUE(resumed["ok"].get<bool>()) << resumed.dump();
  events_until(listed[0]["uploadId"], "completed");
  EXPECT_EQ(assembled_sha(cloud.uploads()[0].id), sha256_file(source));
}

// A resume that came while the upload was pausing restarts it once its run has stopped,
// after the checks of resumeUpload. A refusal there is a failure like any other: the upload
// is interrupted, not paused, so listUploads says so and resumeAll leaves it alone.
TEST_F(UploadAgent, ARestartRefusedAfterPausingLeavesTheUploadInterrupted) {
  // Each case makes one change between the pause and the resume, and names the whole error that
  // the "failed" event must carry. Only the changed file is not resumable; in the other cases the
  // right session can still take the upload up again.
  struct Case {
    std::string what;
    std::function<void(const fs::path& source)> change;
    json error;
  };
  const Case cases[] = {
      {"the file changed",
       [](const fs::path& source) {
         // Size and bytes stay the same and only the modification time moves, so a check of the
         // size alone would miss this change.
         fs::last_write_time(source, fs::last_write_time(source) + 3s);
       },
       {{"code", "sourceChanged"},
        {"message", "the file changed since the upload started — cancel it"},
        {"resumable", false}}},
      {"no session for uploads",
       [&](const fs::path&) { set_session_without_device(TOKEN, cloud.origin()); },
       {{"code", "noSession"},
        {"message", "setSession needs a deviceId before uploads can run"},
        {"resumable", true}}},
      {"another user",
       [&](const fs::path&) { set_session(OTHER_USER_TOKEN, cloud.origin()); },
       {{"code", "sessionMismatch"},
        {"message", "this upload belongs to another account"},
        {"resumable", true}}},
      {"another service",
       [&](const fs::path&) { set_session(TOKEN, "http://localhost:9"); },
       {{"code", "sessionMismatch"},
        {"message", "this upload belongs to " + cloud.origin()},
        {"resumable", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = make_file("refused-" + std::to_string(files) + ".bin", 2 * PART);
    // Pausing lasts while initiate runs: a pause does not cut short a service call that
    // the service has received whole, so the pause goes once the service holds the call.
    cloud.script("initiate", {Fault::stall(2500ms, 1)});
    // The count runs on across the cases, so the wait below looks for a rise and not for a
    // non-zero value: the second case starts with the first one's stall already counted. It is
    // read before the start, so the new stall cannot be missed.
    const std::uint64_t stalled = cloud.stalled_calls();
    const std::string id = start_upload(source)["uploadId"];
    const auto patience = std::chrono::steady_clock::now() + 30s;
    while (cloud.stalled_calls() == stalled && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(cloud.stalled_calls(), stalled);
    // Pause, change and resume must all be handled within the 2.5 s that the initiate call is
    // held. Later than that the upload would be paused already, and the resume would be refused in
    // its own answer.
    EXPECT_EQ(client->request("pauseUpload", {{"uploadId", id}})["result"]["state"], "pausing");
    c.change(source);
    // Answered ok although the restart is bound to be refused: the checks wait until the old run
    // has stopped, so their verdict arrives as a "failed" event.
    ASSERT_TRUE(client->request("resumeUpload", {{"uploadId", id}})["ok"].get<bool>());
    auto events = events_until(id, "failed");
    ASSERT_FALSE(events.empty());
    // Nothing has read the events before, so the list starts with the run's own "uploading". No
    // "paused" stands between "pausing" and "failed".
    EXPECT_EQ(states_of(events, id), (std::vector<std::string>{"uploading", "pausing", "failed"}));
    EXPECT_EQ(events.back()["data"]["error"], c.error);

    // The list shows only the signed-in user's uploads, so the owner's session must be back before
    // the upload is looked up.
    set_session(TOKEN, cloud.origin());
    EXPECT_EQ(listed(id)["state"], "interrupted");
    // Named first: a range-for over a member of a temporary would outlive the temporary.
    const json resumed = client->request("resumeAll");
    for (const json& entry : resumed["result"]["uploads"]) {
      EXPECT_NE(entry["uploadId"], id) << entry.dump();
    }
  }
  // Holds over all the cases together: every run stopped around its initiate call, and no refused
  // restart went on to send a part.
  EXPECT_EQ(cloud.requests("put").size(), 0u);
}

// A resumed upload reports the parts its journal records from the moment it is resumed:
// its run, which would count them too, starts only after the requests below were handled.
TEST_F(UploadAgent, AResumedUploadCountsItsRecordedPartsBeforeItsRunStarts) {
  const fs::path source = make_file("counted.bin", 4 * PART);
  limit_uploads(2 * PART);
  const std::string id = start_upload(source)["uploadId"];
  // At least one part must be recorded, or the counts below would be zero and look the same as if
  // the journal had not been read.
  ASSERT_TRUE(wait_recorded(id, 1));
  client->request("pauseUpload", {{"uploadId", id}});
  events_until(id, "paused");
  // Read after "paused", when the run no longer adds to the journal. It may be more than the one
  // part waited for.
  const std::size_t kept = recorded(id).size();
  const std::string server = server_id(id);
  limit_uploads(0);

  const json upload{{"uploadId", id}};
  // One write lets the agent handle all four requests before the resumed run begins. Sent one by
  // one, the later answers could show counts that the run itself had made.
  const auto answers = requests_in_one_write({{{"method", "resumeUpload"}, {"params", upload}},
                                              {{"method", "listUploads"}},
                                              {{"method", "pauseUpload"}, {"params", upload}},
                                              {{"method", "resumeUpload"}, {"params", upload}}});
  ASSERT_EQ(answers.size(), 4u);
  const json counts{{"partsDone", kept}, {"partsTotal", 4}, {"uploadId", id}};
  EXPECT_EQ(answers[0]["result"], counts);
  const json& list = answers[1]["result"]["uploads"];
  ASSERT_EQ(list.size(), 1u) << answers[1].dump();
  EXPECT_EQ(list[0]["state"], "uploading");
  EXPECT_EQ(list[0]["partsDone"], kept);
  // All four parts are full ones, so bytes follow from the count whichever parts were recorded.
  EXPECT_EQ(list[0]["bytesDone"], kept * PART);
  EXPECT_EQ(answers[2]["result"]["state"], "pausing");
  EXPECT_EQ(answers[3]["result"], counts);  // the pausing upload, from its live counts

  events_until(id, "completed");
  EXPECT_EQ(assembled_sha(server), sha256_file(source));
}

// A part the store accepted is journalled at once, even while another part's worker holds
// the part-URL cache for a re-sign that takes long: an agent killed meanwhile does not
// send that part again.
TEST_F(UploadAgent, AnAcceptedPartIsJournalledWhileAnotherWaitsForItsUrl) {
  const fs::path source = make_file("kept.bin", 2 * PART);
  cloud.script("put", {Fault::store_error(403, "AccessDenied")}, 2);
  cloud.script("part-urls", {Fault::stall(6s)});
  cloud.script("put", {Fault::stall(1s)}, 1);  // accepted while part 2 re-signs
  const std::string id = start_upload(source, 2)["uploadId"];
  // Waiting for this line starts the clock: from here the part-URL call is held for 6 s, while
  // part 1's PUT is answered about a second after it began.
  ASSERT_TRUE(agent->process().wait_for_log("upload " + id + ": re-signing "));
  // The 4 s limit lies between the two cases. Journalled on acceptance, part 1 shows up after
  // about 1 s; if its worker had to wait for the URL cache, it would show up only after about 6 s
  // and this would fail.
  EXPECT_TRUE(wait_recorded(id, 1, 4s));

  ::kill(agent->process().pid(), SIGKILL);
  ASSERT_TRUE(agent->process().wait_exit().has_value());
  EXPECT_EQ(recorded(id), (std::set<std::uint32_t>{1}));
  const std::size_t puts_before = cloud.requests("put").size();
  start();
  auto resumed = client->request("resumeUpload", {{"uploadId", id}});
  EXPECT_EQ(resumed["result"]["partsDone"], 1) << resumed.dump();
  events_until(id, "completed");
  const auto puts = cloud.requests("put");
  // A vector and not a set, so a second PUT of part 2 would show as well as a needless one of part
  // 1.
  std::vector<std::uint32_t> sent_again;
  for (std::size_t i = puts_before; i < puts.size(); ++i) sent_again.push_back(*puts[i].part);
  EXPECT_EQ(sent_again, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(assembled_sha(cloud.uploads()[0].id), sha256_file(source));
}

// Requests that arrive together are answered in the order they were sent, a refused one in its
// turn like the rest, and no upload reports an event before the client has been given its id. The
// calls end up as: starts at 0 to 5, status at 6, the folder at 7, starts at 8 to 13, listUploads
// at 14.
TEST_F(UploadAgent, StartUploadsSentTogetherAreAnsweredInOrderBeforeTheirEvents) {
  // One write: six startUploads, a status, a folder to upload, six more, a listUploads.
  std::map<std::string, std::string> sha_by_name;
  std::vector<json> calls;
  const auto start_call = [](const fs::path& path) {
    return json{{"method", "startUpload"}, {"params", {{"path", path}, {"projectId", PROJECT}}}};
  };
  for (int i = 0; i < 12; ++i) {
    const std::string name = "s" + std::to_string(i) + ".bin";
    // Twelve different sizes, from 1000 bytes for s0.bin to 86547 for s11.bin, so bytes assembled
    // under another upload's id cannot have the expected hash.
    const fs::path source = make_file(name, 1000 + 7777 * static_cast<std::uint64_t>(i));
    sha_by_name[name] = sha256_file(source);
    calls.push_back(start_call(source));
    if (i == 5) {
      calls.push_back({{"method", "status"}});
      calls.push_back(start_call(dir.path()));
    }
  }
  calls.push_back({{"method", "listUploads"}});
  // No upload may end before listUploads is answered; its answer releases them.
  cloud.hold_puts_until(calls.size(), 30s);
  std::string lines;
  const std::uint64_t first_id = next_request_id;
  for (const json& call : calls) {
    json line{{"v", 1}, {"id", next_request_id++}, {"method", call["method"]}};
    // Calls without parameters leave the key out altogether instead of sending null.
    if (call.contains("params")) line["params"] = call["params"];
    lines += line.dump() + "\n";
  }
  client->send_raw(lines);

  std::vector<json> answers;
  std::set<std::string> answered;                // upload ids given out so far
  std::map<std::string, std::string> completed;  // upload id -> service's file id
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Runs until all 15 answers and all 12 completions are in, or the time is up; the two size
  // assertions after the loop then tell which was short.
  while ((answers.size() < calls.size() || completed.size() < 12) &&
         std::chrono::steady_clock::now() < deadline) {
    auto line = client->read_line(1s);
    if (!line) continue;
    const json message = json::parse(*line);
    // Only answers carry an "id"; a line without one is an event. Answers are stored as they
    // arrive, so their index is their place in the stream.
    if (message.contains("id")) {
      answers.push_back(message);
      // The last answer is that of listUploads, so from here on uploads may finish. Without this
      // release the PUTs would stay held until the 30 s ran out, as the hold asks for 15 in flight
      // and there are only 12 uploads.
      if (answers.size() == calls.size()) cloud.release_puts();
      // "ok" is tested first because a refused call has no "result", and reading a missing key of
      // a const json object is undefined. The status and listUploads answers pass the first test
      // but have no uploadId at this level.
      if (message["ok"] == true && message["result"].contains("uploadId")) {
        answered.insert(message["result"]["uploadId"].get<std::string>());
      }
      continue;
    }
    const std::string event = message["event"];
    if (!event.starts_with("upload")) continue;
    const std::string id = message["data"]["uploadId"];
    // Checked as each event arrives: once the loop has ended, all ids are known and the order
    // could no longer be seen.
    EXPECT_TRUE(answered.contains(id)) << event << " before the answer that gave out " << id;
    if (event == "uploadState" && message["data"]["state"] == "completed") {
      completed[id] = message["data"]["file"]["id"];
    }
  }
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["id"], first_id + i) << "answers out of request order";
  }
  EXPECT_TRUE(answers[6]["result"].contains("uptimeMs"));
  // The folder is refused in its own place, between the status and the seventh file, and the
  // starts behind it go on unharmed.
  EXPECT_EQ(error_of(answers[7]),
            json({{"code", "sourceUnreadable"}, {"message", "not a regular file"}}));
  std::set<std::string> listed_ids;
  for (const json& entry : answers.back()["result"]["uploads"]) {
    // An upload that was accepted but whose run has not begun yet must not look like one left over
    // from a stopped run.
    EXPECT_NE(entry["state"], "interrupted") << entry.dump();
    listed_ids.insert(entry["uploadId"].get<std::string>());
  }
  EXPECT_EQ(listed_ids, answered) << "listUploads came after every start";

  ASSERT_EQ(completed.size(), 12u);
  for (const json& answer : answers) {
    if (!answer.contains("result") || !answer["result"].contains("uploadId")) continue;
    const std::string id = answer["result"]["uploadId"];
    EXPECT_EQ(assembled_sha(completed[id]), sha_by_name[answer["result"]["fileName"]]);
    EXPECT_FALSE(fs::exists(journals() / (id + ".json")));
  }
}

// The HTTP and crypto libraries are mapped when a transfer first needs them, so an agent that only
// answers requests does without them.
TEST_F(UploadAgent, LibcurlAndLibcryptoAreLoadedByTheFirstUploadNotAtStart) {
  // Reads the process's map afresh at each call and matches part of a line, so "libcurl.so" also
  // finds a name with a version behind it. An unreadable map gives false, which is why the checks
  // after the upload matter: they show that the helper does find a loaded library.
  const auto mapped = [&](const std::string& library) {
    std::ifstream maps("/proc/" + std::to_string(agent->process().pid()) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find(library) != std::string::npos) return true;
    }
    return false;
  };
  // Signed in, asked and listed: nothing has needed HTTP yet.
  EXPECT_TRUE(client->request("status")["ok"].get<bool>());
  EXPECT_TRUE(client->request("listUploads")["ok"].get<bool>());
  for (const char* library : {"libcurl.so", "libssl.so", "libcrypto.so"}) {
    EXPECT_FALSE(mapped(library)) << library << " is mapped before any transfer";
  }
  const fs::path source = make_file("first.bin", 1000);
  const std::string id = start_upload(source)["uploadId"];
  events_until(id, "completed");
  EXPECT_EQ(assembled_sha(cloud.uploads()[0].id), sha256_file(source));
  EXPECT_TRUE(mapped("libcurl.so"));
  EXPECT_TRUE(mapped("libcrypto.so"));
}

// Cancelling works the same for an upload with a run to stop and for a paused one without: the
// service is told to abort, the journal goes, and "cancelled" follows.
TEST_F(UploadAgent, CancelRunningAndIdleUploadsAbortsThem) {
  limit_uploads(2 * PART);
  const std::string running = start_upload(make_file("a.bin", 3 * PART))["uploadId"];
  wait_bytes(running);
  // Looked up while the upload is still listed; after the cancel its journal is gone, and the
  // abort could not be matched to it.
  const std::string server_running = server_id(running);
  ASSERT_FALSE(server_running.empty());
  EXPECT_EQ(client->request("cancelUpload", {{"uploadId", running}})["result"],
            json({{"cancelling", true}, {"uploadId", running}}));
  events_until(running, "cancelled");
  // Neither this nor the journal check waits, so both the abort and the removal must be over when
  // "cancelled" is sent.
  EXPECT_TRUE(cloud.upload(server_running)->aborted);
  EXPECT_FALSE(fs::exists(journals() / (running + ".json")));

  const std::string idle = start_upload(make_file("b.bin", 3 * PART))["uploadId"];
  wait_bytes(idle);
  client->request("pauseUpload", {{"uploadId", idle}});
  events_until(idle, "paused");
  const std::string server_idle = server_id(idle);
  EXPECT_EQ(client->request("cancelUpload", {{"uploadId", idle}})["result"]["cancelling"], true);
  events_until(idle, "cancelled");
  EXPECT_TRUE(cloud.upload(server_idle)->aborted);
  EXPECT_FALSE(fs::exists(journals() / (idle + ".json")));
  // Once cancelled, the id is unknown to the agent: a second cancel is an error, not a repeated
  // success.
  auto gone = client->request("cancelUpload", {{"uploadId", idle}});
  EXPECT_EQ(error_of(gone), json({{"code", "uploadNotFound"}, {"message", "no such upload"}}));
}

// The complete call is held for 1.5 s, which gives the cancel time to arrive while it is open. The
// upload must then end as cancelled, not completed.
TEST_F(UploadAgent, CancelDuringCompleteWins) {
  cloud.script("complete", {Fault::stall(1500ms)});
  const std::string id = start_upload(make_file("c.bin", 2 * PART), 2)["uploadId"];
  events_until(id, "completing");
  client->request("cancelUpload", {{"uploadId", id}});
  auto events = events_until(id, "cancelled");
  // The states up to "completing" were read by the wait above, so this list is what followed the
  // cancel: a "completed" slipping in before the end would show.
  EXPECT_EQ(states_of(events, id), (std::vector<std::string>{"cancelled"}));
  EXPECT_EQ(cloud.requests("abort").size(), 1u);
  EXPECT_FALSE(fs::exists(journals() / (id + ".json")));
}

TEST_F(UploadAgent, PauseAllResumeAllAndClearSessionReportTheirUploads) {
  // Both uploads together need 12 s at this rate: neither can finish before pauseAll.
  limit_uploads(PART / 2);
  const std::string a = start_upload(make_file("a.bin", 3 * PART))["uploadId"];
  const std::string b = start_upload(make_file("b.bin", 3 * PART))["uploadId"];
  ASSERT_NE(a, b);
  auto paused = client->request("pauseAll")["result"];
  // Gathered as a set, so the order in which the agent reports the uploads does not matter, but
  // both must be there.
  std::set<std::string> ids;
  for (const auto& e : paused["uploads"]) {
    EXPECT_TRUE(e["ok"].get<bool>()) << e.dump();
    ids.insert(e["uploadId"]);
  }
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));
  // Both must have stopped before resumeAll; an upload still pausing would take the other path,
  // where a resume turns its run round.
  wait_all({a, b}, "paused");

  auto resumed = client->request("resumeAll")["result"]["uploads"];
  ids.clear();
  for (const auto& e : resumed) {
    EXPECT_TRUE(e["ok"].get<bool>()) << e.dump();
    ids.insert(e["uploadId"]);
  }
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));
  // Running now: another resumeAll finds them busy.
  const json busy = client->request("resumeAll")["result"]["uploads"];
  for (const auto& e : busy) EXPECT_EQ(e["error"]["code"], "uploadBusy");

  // Clearing the session pauses the running uploads by itself and names them in its answer. At the
  // low rate set above, both are still far from finished here.
  auto cleared = client->request("clearSession")["result"];
  EXPECT_EQ(cleared["cleared"], true);
  EXPECT_EQ(cleared["uploads"].size(), 2u) << cleared.dump();
  wait_all({a, b}, "paused");
  EXPECT_TRUE(agent->process().wait_for_log("session cleared (2 uploads, 0 downloads paused)"));
}

// An idle upload is checked when the resume is asked for, so the refusal is the answer itself and
// not a later "failed" event as for an upload that is still pausing.
TEST_F(UploadAgent, AnotherAccountOrOriginCannotResumeOrList) {
  limit_uploads(2 * PART);
  const std::string id = start_upload(make_file("mine.bin", 2 * PART))["uploadId"];
  client->request("pauseUpload", {{"uploadId", id}});
  events_until(id, "paused");

  set_session(OTHER_USER_TOKEN, cloud.origin());
  auto other = client->request("resumeUpload", {{"uploadId", id}});
  EXPECT_EQ(error_of(other), json({{"code", "sessionMismatch"},
                                   {"message", "this upload belongs to another account"}}));
  // Another user's uploads are left out of the list without an error, so the answer does not hint
  // that they exist.
  EXPECT_EQ(client->request("listUploads")["result"]["uploads"], json::array());

  // The owner's own token, but for another service: the user alone is not enough, and the message
  // names the origin the upload was started with.
  set_session(TOKEN, "http://localhost:9");
  auto elsewhere = client->request("resumeUpload", {{"uploadId", id}});
  EXPECT_EQ(error_of(elsewhere), json({{"code", "sessionMismatch"},
                                       {"message", "this upload belongs to " + cloud.origin()}}));
}

// resumeAll resumes the paused uploads of the signed-in user only: an interrupted upload
// (its run failed) and another user's paused upload stay as they are.
TEST_F(UploadAgent, ResumeAllTakesOnlyTheUsersPausedUploads) {
  cloud.script("initiate", {Fault::api_error(503, "maintenance")});
  const std::string interrupted = start_upload(make_file("failed.bin", PART))["uploadId"];
  events_until(interrupted, "failed");

  set_session(OTHER_USER_TOKEN, cloud.origin());  // the cloud refuses this user's token
  const std::string theirs = start_upload(make_file("theirs.bin", PART))["uploadId"];
  events_until(theirs, "failed");
  // With no run to stop, the pause takes effect at once and is answered "paused" instead of
  // "pausing". It turns an interrupted upload into a paused one, the kind resumeAll looks for.
  EXPECT_EQ(client->request("pauseUpload", {{"uploadId", theirs}})["result"]["state"], "paused");

  set_session(TOKEN, cloud.origin());
  cloud.script("initiate", {Fault::api_error(503, "maintenance")});
  const std::string mine = start_upload(make_file("mine.bin", PART))["uploadId"];
  events_until(mine, "failed");
  EXPECT_EQ(client->request("pauseUpload", {{"uploadId", mine}})["result"]["state"], "paused");

  json only_mine = json::array();
  only_mine.push_back({{"ok", true}, {"uploadId", mine}});
  EXPECT_EQ(client->request("resumeAll")["result"]["uploads"], only_mine);
  auto events = events_until(mine, "completed");
  // The events read while the resumed upload ran to its end must hold no state of the other two,
  // so neither was started on the side.
  EXPECT_TRUE(states_of(events, interrupted).empty());
  EXPECT_TRUE(states_of(events, theirs).empty());
  EXPECT_EQ(listed(interrupted)["state"], "interrupted");
  // Their upload can only be listed under their own session.
  set_session(OTHER_USER_TOKEN, cloud.origin());
  EXPECT_EQ(listed(theirs)["state"], "paused");
  // Three starts and one resume. A retry after a 503, or a resume of either other upload, would
  // make it more.
  EXPECT_EQ(cloud.requests("initiate").size(), 4u);  // one for each start, one for the resume
}

// A journal that cannot be used is logged and passed over by the list, and asking for it by name
// gives an error instead of a run.
TEST_F(UploadAgent, UnreadableJournalsAreSkippedAndRestartedUploadsWait) {
  // A header no startUpload could write: part size 0.
  UploadHeader bad;
  bad.upload_id = "bad";
  bad.path = "/nowhere";
  bad.file_name = "x";
  bad.size = 10;
  bad.part_bytes = 0;
  bad.parts_total = 1;
  bad.concurrency = 1;
  bad.project_id = PROJECT;
  bad.api_origin = cloud.origin();
  bad.user_id = "user-7";
  // Written straight into the folder of an agent already running, past startUpload's own checks.
  // The list must therefore look at the folder again to come across it.
  ASSERT_TRUE(write_header(journals(), bad).has_value());
  EXPECT_EQ(client->request("listUploads")["result"]["uploads"], json::array());
  EXPECT_TRUE(agent->process().wait_for_log("upload journal bad unreadable: "));
  auto resumed = client->request("resumeUpload", {{"uploadId", "bad"}});
  // "uploadUnavailable" and not "uploadNotFound": the journal is there but cannot be used, unlike
  // that of a cancelled upload, which is gone.
  EXPECT_EQ(error_of(resumed)["code"], "uploadUnavailable");
}

}  // namespace
}  // namespace qvrn::test
