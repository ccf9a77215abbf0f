// The operators' tools: `hollowmere_fastagi outbox [--outbox DIR|URI] COMMAND`,
// to look into the outbox and act on its entries while the servers run.
//
//   list [--json]      queued and held entries, oldest first
//   dead [--json]      dead letters and entries set aside
//   show ID            one entry whole; never its token
//   retry ID | all     try now; a dead letter is queued again
//   hold ID, release ID, delete ID
//
// Values came from outside (a SIP peer chose them), so they are printed
// as Printable says.
#ifndef HOLLOWMERE_OUTBOX_OUTBOX_TOOL_H_
#define HOLLOWMERE_OUTBOX_OUTBOX_TOOL_H_

#include <cstdio>
#include <span>
#include <string_view>

namespace hollowmere {

// The packaged service's outbox.
inline constexpr std::string_view kDefaultOutboxDir = "/var/lib/hollowmere";

// Runs the tool with the arguments after "outbox"; returns the exit
// status: 0 done, 1 no such entry or the store failed, 2 a usage error.
int RunOutboxTool(std::span<const char* const> args, FILE* out, FILE* err);

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_OUTBOX_TOOL_H_
