// hollowmere_agi: Asterisk starts this through its AGI application, once
// per message.
#include <signal.h>
#include <unistd.h>

#include "util/command_help.h"
#include "agi/hollowmere_agi.h"
#include "http/message_gateway.h"

namespace {

constexpr hollowmere::CommandHelp kHelp = {
    "hollowmere_agi",
    "Usage: hollowmere_agi APIPASS URL FROM TO BODY MSGQUEUEID CONTEXT CHANNEL ASTCHAN BRANCH\n"
    "       hollowmere_agi --help | --version\n"
    "\n"
    "Asterisk runs this program through its AGI application, once per message.\n"
    "It reads the AGI environment that Asterisk writes to standard input, posts\n"
    "the message to URL/plugins/tarnwick/menu/api.php with APIPASS as bearer\n"
    "token, and sets CHANNEL_RESULT (SUCCESS or FAILURE) and RESULT in the\n"
    "calling channel. Diagnostic lines go to standard error.\n"
    "\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "More in the manual: man hollowmere_agi\n"};

}  // namespace

int main(int argc, char** argv) {
  if (auto status = hollowmere::AnswerHelpOrVersion(argc, argv, kHelp, stdout)) return *status;
  hollowmere::NoteIfTerminal(STDIN_FILENO,
                             "hollowmere_agi: waiting for the AGI environment that Asterisk "
                             "sends on standard input; see hollowmere_agi --help or man hollowmere_agi",
                             stderr);
  // A host that has gone away must end the process, not leave it writing
  // into nothing, even when the parent left the signal ignored.
  signal(SIGPIPE, SIG_DFL);
  return hollowmere::RunScript(
      std::span<const char* const>(argv + (argc > 0 ? 1 : 0),
                                   argc > 0 ? static_cast<size_t>(argc - 1) : 0),
      STDIN_FILENO, STDOUT_FILENO, hollowmere::dorequest);
}
