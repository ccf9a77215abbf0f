// Log lines as structured journal entries, for a server whose standard
// error systemd connected to the journal.
//
// Each entry carries MESSAGE (the line without its date, which the journal
// keeps itself), SYSLOG_IDENTIFIER, HOLLOWMERE_SESSION (the session's tag:
// the channel's unique ID, or the peer's address before it is known) and,
// where the line has them, HOLLOWMERE_UNIQUEID, HOLLOWMERE_MSGQUEUEID,
// HOLLOWMERE_OUTCOME, HOLLOWMERE_HTTP_STATUS and HOLLOWMERE_DURATION_SECONDS,
// so that `journalctl HOLLOWMERE_OUTCOME=FAILURE` finds the failures.
#ifndef HOLLOWMERE_JOURNAL_H_
#define HOLLOWMERE_JOURNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace hollowmere {

// Whether JOURNAL_STREAM names standard error's device and inode.
bool StandardErrorIsJournal();

// The entry's fields, each "NAME=value".
std::vector<std::string> JournalFields(std::string_view text, std::string_view tag,
                                       const LogFields& fields);

// A LogSink: sends the entry, false when the journal would not take it.
bool SendToJournal(std::string_view text, std::string_view tag, const LogFields& fields);

}  // namespace hollowmere

#endif  // HOLLOWMERE_JOURNAL_H_
