// hollowmere_fastagi: the dialplan script as a FastAGI server, for
// AGI(agi://host/hollowmere,...) instead of a process per message.
#include <signal.h>
#include <stdio.h>

#include <span>
#include <string>

#include "fastagi_server.h"
#include "server_options.h"

int main(int argc, char** argv) {
  // A host that hangs up mid-write must cost its session, not the server.
  signal(SIGPIPE, SIG_IGN);
  hollowmere::ServerOptions options;
  std::string error;
  if (!hollowmere::ParseServerOptions(
          std::span<const char* const>(argv + 1, argc > 0 ? static_cast<size_t>(argc - 1) : 0),
          &options, &error)) {
    fprintf(stderr, "hollowmere_fastagi: %s\n", error.c_str());
    return 2;
  }
  return hollowmere::RunFastAgiServer(options);
}
