// hollowmere_agi: Asterisk starts this through its AGI application, once
// per message.
#include <signal.h>
#include <unistd.h>

#include "hollowmere_agi.h"
#include "message_gateway.h"

int main(int argc, char** argv) {
  // A host that has gone away must end the process, not leave it writing
  // into nothing, even when the parent left the signal ignored.
  signal(SIGPIPE, SIG_DFL);
  return hollowmere::RunScript(
      std::span<const char* const>(argv + (argc > 0 ? 1 : 0),
                                   argc > 0 ? static_cast<size_t>(argc - 1) : 0),
      STDIN_FILENO, STDOUT_FILENO, hollowmere::dorequest);
}
