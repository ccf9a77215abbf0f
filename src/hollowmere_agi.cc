/*
 * Runs the script as a straight line: both early returns in RunScript come before submit, so
 * nothing is sent on those paths.
 */
#include "hollowmere_agi.h"

namespace hollowmere {

std::string_view NormaliseRecipient(std::string_view to) {
  size_t colon = to.find(':');
  if (colon == std::string_view::npos) return to;
  // Cuts at the first colon, then at the first @ after it. Without an @, find gives npos and
  // substr keeps the rest.
  std::string_view toParts = to.substr(colon + 1);
  return toParts.substr(0, toParts.find('@'));
}

int RunScript(std::span<const char* const> args, AgiLink& link, Submit submit) {
  if (!link.ReadEnvironment()) return 1;
  if (args.size() < 10) {
    link.SetVariable("CHANNEL_RESULT", "FAILURE");
    link.SetVariable("RESULT", "Not enough arguments provided");
    return 0;
  }
  Outcome outcome = submit(args[0], args[1], args[2], NormaliseRecipient(args[3]),
                           args[4], args[5], args[6], args[7], args[8], args[9]);
  link.SetVariable("CHANNEL_RESULT", outcome.status);
  link.SetVariable("RESULT", outcome.text);
  return 0;
}

}  // namespace hollowmere
