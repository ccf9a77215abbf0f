// hollowmere_fastagi: the dialplan script as a FastAGI server, for
// AGI(agi://host/hollowmere,...) instead of a process per message.
#include <signal.h>
#include <stdio.h>

#include <span>
#include <string>

#include "util/command_help.h"
#include "server/configuration.h"
#include "server/fastagi_server.h"
#include "util/log.h"
#include "outbox/outbox_tool.h"
#include "server/server_options.h"

namespace {

// The adjacent literals after the name join into one string, so each line needs its own \n. The
// defaults in it are plain text, not taken from the options: whoever changes a default must change
// it here too. The larger ones are 86400 seconds, which is one day, and 268435456 bytes, which is
// 256 MiB.
constexpr hollowmere::CommandHelp kHelp = {
    "hollowmere_fastagi",
    "Usage: hollowmere_fastagi [--config FILE] [--listen ADDR:PORT]... [--allow CIDR]...\n"
    "                          [--max-sessions N] [--drain-timeout SECONDS]\n"
    "                          [--reply-timeout SECONDS] [--threads N]\n"
    "                          [--metrics ADDR:PORT]\n"
    "                          [--outbox DIR|URI [--node NAME] [--lease SECONDS]\n"
    "                           [--retry-status LIST] [--retry-min SECONDS]\n"
    "                           [--retry-max SECONDS] [--outbox-lifetime SECONDS]\n"
    "                           [--outbox-max-bytes BYTES]\n"
    "                           [--answer when-kept|when-delivered]]\n"
    "       hollowmere_fastagi --config FILE [--outbox DIR] --check-config\n"
    "       hollowmere_fastagi outbox [--outbox DIR|URI] list|dead [--json] | show ID |\n"
    "                          retry ID|all | hold ID | release ID | delete ID\n"
    "       hollowmere_fastagi --help | --version\n"
    "\n"
    "A FastAGI server that hands Asterisk's messages to a web application's\n"
    "API (URL/plugins/tarnwick/menu/api.php) and sets CHANNEL_RESULT and RESULT.\n"
    "In the dialplan, AGI(agi://127.0.0.1/PROFILE) runs a profile of FILE: the\n"
    "server reads the message from the channel and takes the URL and token\n"
    "from the profile. AGI(agi://127.0.0.1/hollowmere,APIPASS,URL,FROM,TO,BODY,\n"
    "MSGQUEUEID,CONTEXT,CHANNEL,ASTCHAN,BRANCH) passes everything itself.\n"
    "\n"
    "  --config FILE          the profiles (INI); SIGHUP reads it again\n"
    "  --check-config         check FILE and its tokens, then exit (0: good)\n"
    "  --listen ADDR:PORT     listen there (repeatable; default 127.0.0.1:4573\n"
    "                         and [::1]:4573; sockets passed by systemd win)\n"
    "  --allow CIDR           accept connections only from there (repeatable;\n"
    "                         default loopback only)\n"
    "  --max-sessions N       refuse sessions past N at once (default: from the\n"
    "                         file-descriptor limit)\n"
    "  --drain-timeout SECS   on SIGTERM, time left to sessions under way (30)\n"
    "  --reply-timeout SECS   longest a request to the API may take, connecting\n"
    "                         included (20); past it, a failure like no answer\n"
    "  --threads N            event loops (default: one per core)\n"
    "  --metrics ADDR:PORT    serve Prometheus metrics at http://ADDR:PORT/metrics\n"
    "  --outbox DIR           keep what the API can't take now (unreachable, or\n"
    "                         a status of the retry set) and deliver it later;\n"
    "                         the dialplan then hears QUEUED; a postgresql:// URI\n"
    "                         keeps it in a database several servers share\n"
    "                         (the password from a password file, never here)\n"
    "  --node NAME            this server's name on its leases (the host name)\n"
    "  --lease SECONDS        how soon others take up a dead server's entries (30)\n"
    "  --retry-status LIST    statuses that mean \"not now\" (429,502,503,504)\n"
    "  --retry-min SECONDS    first wait before trying again (2)\n"
    "  --retry-max SECONDS    longest wait between attempts (120)\n"
    "  --outbox-lifetime SECS then a dead letter, with an ERROR line (86400)\n"
    "  --outbox-max-bytes N   the outbox's limit; past it, FAILURE (268435456)\n"
    "  --answer WHEN          for ten-argument sessions: when-kept answers QUEUED\n"
    "                         once the message is synced in the outbox, and\n"
    "                         delivers it after; when-delivered (the default)\n"
    "                         waits for the API (a profile sets its own answer)\n"
    "  --help, --version      show this text or the version and exit\n"
    "\n"
    "FastAGI has no authentication and the token travels in clear text: keep\n"
    "the server on loopback or a private network. More: man hollowmere_fastagi\n"};

}  // namespace

// Each step either ends the program or leaves the next one to run: the outbox tool, help or
// version, the options, the configuration, the check, and at last the server. Bad options and a
// bad configuration both exit with 2, which keeps them apart from the 1 the server returns when it
// can't open its outbox, listen or serve metrics.
int main(int argc, char** argv) {
  // Looked for only as the first argument, and before the option parser sees the command line, as
  // the tool reads its own arguments. For "hollowmere_fastagi outbox show 7", argc is 4 and the
  // tool gets the two arguments "show" and "7".
  if (argc > 1 && std::string_view(argv[1]) == "outbox") {
    return hollowmere::RunOutboxTool(
        std::span<const char* const>(argv + 2, static_cast<size_t>(argc - 2)), stdout, stderr);
  }
  // An empty result means neither was asked for, and the start goes on; otherwise the value is the
  // exit status.
  if (auto status = hollowmere::AnswerHelpOrVersion(argc, argv, kHelp, stdout)) return *status;
  // A host that hangs up mid-write must cost its session, not the server.
  signal(SIGPIPE, SIG_IGN);
  hollowmere::ServerOptions options;
  std::string error;
  // Leaves out the program's name: an argc of 3 gives two arguments. An argc of 0, which the
  // system permits, gives an empty span instead of a count that wraps round.
  if (!hollowmere::ParseServerOptions(
          std::span<const char* const>(argv + 1, argc > 0 ? static_cast<size_t>(argc - 1) : 0),
          &options, &error)) {
    fprintf(stderr, "hollowmere_fastagi: %s (see hollowmere_fastagi --help)\n", error.c_str());
    return 2;
  }
  // Stays null without --config. The server accepts that and logs that there is no configuration
  // file.
  std::shared_ptr<const hollowmere::Configuration> configuration;
  if (!options.config.empty()) {
    // Read on this thread, before any loop runs. A failure here ends the start, since no earlier
    // configuration exists to fall back on as there is in a reload.
    configuration = hollowmere::Configuration::Load(options.config, &error);
    if (!configuration) {
      hollowmere::Log({"hollowmere_fastagi: the configuration is bad:", error});
      return 2;
    }
    // Refused only when a profile needs an outbox and none was given, so a profile with "answer =
    // when-kept" fails without --outbox and passes with it. A reload applies the same rule; keep
    // the two alike, or a file that starts the server could be refused at SIGHUP.
    if (std::string problem = configuration->NeedsOutbox();
        !problem.empty() && options.outbox.dir.empty()) {
      hollowmere::Log({"hollowmere_fastagi: the configuration is bad:", problem});
      return 2;
    }
  }
  // Comes after both checks, so that exit status 0 also covers the token files and the need for an
  // outbox, and before the server, so that a check opens no socket and can run beside a server in
  // service.
  if (options.check_config) {
    printf("%s: good; profiles: %s\n", options.config.c_str(), configuration->Names().c_str());
    return 0;
  }
  // Blocks until the server has stopped and returns its status, 0 after an orderly stop.
  return hollowmere::RunFastAgiServer(options, std::move(configuration));
}
