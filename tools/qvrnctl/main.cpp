// qvrnctl: the agent's command-line client. Parses the command line and runs one command.
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "args.hpp"
#include "commands.hpp"
#include "exit_code.hpp"
#include "interrupt.hpp"
#include "protocol/envelope.hpp"
#include "version.hpp"

namespace {

using namespace qvrnctl;

constexpr std::string_view MORE_HELP =
    "\nTokens for `session set` come from QVRN_ACCESS_TOKEN and QVRN_REFRESH_TOKEN, or from the\n"
    "first two lines of standard input; never from the command line. Rates take k, M, G (1024s).\n"
    "Run `qvrnctl COMMAND --help` for a command's options.\n";

// The agent's own rule for instance names, with its message.
std::string check_instance(const std::string& name) {
  // The name goes through the agent's parser as if it had been typed after --instance, so both
  // programs accept the same names. CLI11 takes an empty string as valid and anything else as the
  // message to print.
  const std::array<std::string_view, 2> args{"--instance", name};
  auto parsed = qvrn::parse_args(args);
  return parsed ? std::string() : parsed.error();
}

}  // namespace

int main(int argc, char** argv) {
  // From here on Ctrl-C no longer ends the process by itself. The handler only makes
  // interrupt_fd() readable, and a running command has to look at it.
  catch_interrupts();
  CLI::App app{"qvrnctl: drive the qvrn-agent from the command line", "qvrnctl"};
  app.footer(std::string(EXIT_CODES_HELP) + std::string(MORE_HELP));
  app.set_version_flag("--version", fmt::format("qvrnctl {} (protocol {})", qvrn::AGENT_VERSION,
                                                qvrn::PROTOCOL_VERSION));
  // Exactly one command per run. The dispatch at the end and the variables shared by pause, resume
  // and cancel rely on this.
  app.require_subcommand(1);
  // Lets the options of the main program follow the command too, as in qvrnctl status --json. A
  // subcommand copies this setting when it is added, so the call has to come before the first
  // add_subcommand.
  app.fallthrough();

  Context context;
  app.add_option("--instance", context.instance, "the agent instance to talk to")
      ->check(check_instance);
  app.add_flag("--json", context.json, "print the agent's own responses and events, one per line");
  app.add_flag("--start", context.start, "start an agent in the background if none answers");
  app.add_option("--data-dir", context.data_dir, "data folder for an agent started here");
  app.add_option("--agent-binary", context.agent_binary,
                 "the qvrn-agent program to start (default: next to qvrnctl, else on PATH)");

  // The app owns the subcommands; these pointers are kept because each one tests true after
  // parsing if its command was given.
  auto* agent = app.add_subcommand("agent", "start an agent in the background if none answers");
  auto* status = app.add_subcommand("status", "show the agent's state");
  auto* shutdown = app.add_subcommand("shutdown", "stop the agent");

  auto* session = app.add_subcommand("session", "set or clear the signed-in session");
  session->require_subcommand(1);
  std::string api_origin;
  // Stays empty unless --device-id is given, so run_session_set can tell a missing id from a given
  // one.
  std::optional<std::string> device_id;
  auto* session_set = session->add_subcommand("set", "hand the agent the user's tokens");
  session_set->add_option("--api-origin", api_origin, "the service's origin (https://…)")
      ->required();
  session_set->add_option("--device-id", device_id, "this device's id (a UUID; needed to upload)");
  auto* session_clear =
      session->add_subcommand("clear", "pause every transfer and forget the tokens");

  // An empty optional means the option was not given, which differs from 0, the value that lifts a
  // cap.
  std::optional<std::string> up, down;
  auto* limit = app.add_subcommand("limit", "cap the upload and download rates (0 lifts a cap)");
  limit->add_option("--up", up, "upload rate, for example 10M or 512k");
  limit->add_option("--down", down, "download rate, for example 10M or 512k");

  UploadOptions upload_options;
  auto* upload = app.add_subcommand("upload", "upload files and follow them to the end");
  // ExistingFile is tested while parsing, so a single missing path ends the run with the usage
  // code before any upload starts.
  upload->add_option("files", upload_options.files, "files to upload")
      ->required()
      ->check(CLI::ExistingFile);
  // The environment variable fills in when the option is absent, and that also satisfies
  // required().
  upload->add_option("--project", upload_options.project_id, "project to upload into (UUID)")
      ->envname("QVRN_PROJECT_ID")
      ->required();
  upload->add_option("--task", upload_options.task_id, "task to attach the files to (UUID)");
  upload->add_option("--folder", upload_options.folder_id, "project folder (UUID)");
  upload->add_option("--concurrency", upload_options.concurrency, "parts sent at once (1-16)");

  DownloadOptions download_options;
  auto* download = app.add_subcommand("download", "download files and follow them to the end");
  download->add_option("--to", download_options.target_dir, "folder to download into")->required();
  // Kept so that --manifest can exclude it: giving both is a parse error.
  auto* urls = download->add_option("urls", download_options.urls, "URLs to download");
  download
      ->add_option("--manifest", download_options.manifest,
                   "JSON list of files: [{\"url\", \"size\", \"relativePath\"}, …]")
      ->excludes(urls);
  download->add_option("--connections", download_options.connections,
                       "GETs the job keeps out at once (1-16)");
  download->add_flag("--overwrite", download_options.overwrite, "replace files already there");

  auto* uploads = app.add_subcommand("uploads", "list the uploads of this session");
  // The three commands below bind to the same variables, which works because only one of them can
  // be parsed in a run. A flag that a command does not offer keeps its false: all for cancel,
  // discard for pause and resume.
  std::vector<std::string> ids;
  bool all = false;
  bool discard = false;
  std::map<std::string, CLI::App*> controls;
  for (const char* verb : {"pause", "resume", "cancel"}) {
    auto* command =
        app.add_subcommand(verb, fmt::format("{} uploads (by id) or download jobs (dl-N)", verb));
    command->add_option("ids", ids, "upload ids or download job ids");
    // Wrapped in a string_view because comparing two const char* would compare addresses, not
    // text.
    if (std::string_view(verb) != "cancel") {
      command->add_flag("--all", all, fmt::format("{} every upload and download job", verb));
    } else {
      command->add_flag("--discard", discard,
                        "also remove the download jobs' partial files and journals");
    }
    controls[verb] = command;
  }
  auto* watch = app.add_subcommand("watch", "print every event of the agent, one line each");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // The parser also throws for --help and --version; exit() prints their text and returns 0. For
    // real errors it returns one of CLI11's own codes, which are folded into the documented 2.
    const int code = app.exit(error);
    return code == 0 ? 0 : to_int(ExitCode::Usage);
  }

  // This value would remain only if no command matched, which require_subcommand rules out, for
  // session's two subcommands as well.
  ExitCode code = ExitCode::Usage;
  if (*agent)
    code = run_agent_command(context);
  else if (*status)
    code = run_status(context);
  else if (*shutdown)
    code = run_shutdown(context);
  else if (*session_set)
    code = run_session_set(context, api_origin, device_id);
  else if (*session_clear)
    code = run_session_clear(context);
  else if (*limit)
    code = run_limit(context, up, down);
  else if (*upload)
    code = run_upload(context, upload_options);
  else if (*download)
    code = run_download(context, download_options);
  else if (*uploads)
    code = run_list_uploads(context);
  else if (*watch)
    code = run_watch(context);
  // At most one of these was parsed, so code is assigned once at most and a result from the chain
  // above is not overwritten.
  for (const auto& [verb, command] : controls) {
    if (*command) code = run_control(context, verb, ids, all, discard);
  }
  return to_int(code);
}
