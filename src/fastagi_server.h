// The FastAGI server: many PBXs' AGI sessions served by one long-running
// process instead of a process per message.
//
// It listens on the given addresses (or on the sockets systemd passes),
// accepts connections only from the allow list, refuses sessions past the
// limit at once with a "failure" line, and runs each accepted session on
// one of its event loops, one per thread, each with its own HTTP client
// (connection cache and TLS sessions). SIGTERM or SIGINT stops it: the
// listening sockets close first, so that a host with other servers moves
// on to them; sessions under way finish, up to the drain timeout; then it
// returns 0.
#ifndef HOLLOWMERE_FASTAGI_SERVER_H_
#define HOLLOWMERE_FASTAGI_SERVER_H_

#include "server_options.h"

namespace hollowmere {

// Serves until stopped and returns the exit status: 0 after a stop, 1
// when it could not start (the log says why).
int RunFastAgiServer(const ServerOptions& options);

}  // namespace hollowmere

#endif  // HOLLOWMERE_FASTAGI_SERVER_H_
