// hollowmere_fastagi: the dialplan script as a FastAGI server, for
// AGI(agi://host/hollowmere,...) instead of a process per message.
#include <signal.h>
#include <stdio.h>

#include <span>
#include <string>

#include "command_help.h"
#include "fastagi_server.h"
#include "server_options.h"

namespace {

// The defaults named in this text are only words, so a change to the options has to be made here
// as well.
constexpr hollowmere::CommandHelp kHelp = {
    "hollowmere_fastagi",
    "Usage: hollowmere_fastagi [--listen ADDR:PORT]... [--allow CIDR]... [--max-sessions N]\n"
    "                          [--drain-timeout SECONDS] [--threads N] [--metrics ADDR:PORT]\n"
    "       hollowmere_fastagi --help | --version\n"
    "\n"
    "A FastAGI server that runs hollowmere_agi's script for each session:\n"
    "in the dialplan, AGI(agi://127.0.0.1/hollowmere,APIPASS,URL,FROM,TO,BODY,\n"
    "MSGQUEUEID,CONTEXT,CHANNEL,ASTCHAN,BRANCH). It posts each message to\n"
    "URL/plugins/tarnwick/menu/api.php and sets CHANNEL_RESULT and RESULT.\n"
    "\n"
    "  --listen ADDR:PORT     listen there (repeatable; default 127.0.0.1:4573\n"
    "                         and [::1]:4573; sockets passed by systemd win)\n"
    "  --allow CIDR           accept connections only from there (repeatable;\n"
    "                         default loopback only)\n"
    "  --max-sessions N       refuse sessions past N at once (default: from the\n"
    "                         file-descriptor limit)\n"
    "  --drain-timeout SECS   on SIGTERM, time left to sessions under way (30)\n"
    "  --threads N            event loops (default: one per core)\n"
    "  --metrics ADDR:PORT    serve Prometheus metrics at http://ADDR:PORT/metrics\n"
    "  --help, --version      show this text or the version and exit\n"
    "\n"
    "FastAGI has no authentication and the token travels in clear text: keep\n"
    "the server on loopback or a private network. More: man hollowmere_fastagi\n"};

}  // namespace

// Exits with 2 for a bad command line; otherwise the status is the server's own, 0 after a stop
// and 1 when it could not start.
int main(int argc, char** argv) {
  // An empty result means that neither help nor version was asked for, and the start goes on.
  if (auto status = hollowmere::AnswerHelpOrVersion(argc, argv, kHelp, stdout)) return *status;
  // A host that hangs up mid-write must cost its session, not the server.
  signal(SIGPIPE, SIG_IGN);
  hollowmere::ServerOptions options;
  std::string error;
  // The span leaves out the program's name. A process can be started with argc 0, and then argc -
  // 1 would turn into a huge size_t, so the length is set to 0 instead.
  if (!hollowmere::ParseServerOptions(
          std::span<const char* const>(argv + 1, argc > 0 ? static_cast<size_t>(argc - 1) : 0),
          &options, &error)) {
    // Goes to stderr, as no server, and so no log of its own, is running yet.
    fprintf(stderr, "hollowmere_fastagi: %s (see hollowmere_fastagi --help)\n", error.c_str());
    return 2;
  }
  // Blocks until SIGTERM or SIGINT has stopped the server and its sessions have finished or run
  // out of drain time, so `options` outlives its use there.
  return hollowmere::RunFastAgiServer(options);
}
