// The dialplan script: one message per process.
//
// Reads the AGI environment, checks the ten script arguments, reduces the
// recipient to its user part, submits the message once and reports the
// outcome into CHANNEL_RESULT and RESULT.
#ifndef HOLLOWMERE_HOLLOWMERE_AGI_H_
#define HOLLOWMERE_HOLLOWMERE_AGI_H_

#include <span>
#include <string_view>

#include "agi_link.h"
#include "outcome.h"

namespace hollowmere {

// The submission step; dorequest in the program, a stand-in in tests.
using Submit = Outcome (*)(std::string_view apipass, std::string_view url,
                           std::string_view from, std::string_view to,
                           std::string_view body, std::string_view msgqueueid,
                           std::string_view context, std::string_view channel,
                           std::string_view astchan, std::string_view branch);

// sip:1001@host gives 1001, tel:+123 gives +123; a value without a colon
// is kept whole.
std::string_view NormaliseRecipient(std::string_view to);

// Runs the script over `link` with the arguments after the program's name
// and returns the exit status: 1 when the environment can't be read, else 0.
int RunScript(std::span<const char* const> args, AgiLink& link, Submit submit);

}  // namespace hollowmere

#endif  // HOLLOWMERE_HOLLOWMERE_AGI_H_
