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

#include <memory>

#include "server/configuration.h"
#include "server/server_options.h"

namespace hollowmere {

// Serves until stopped and returns the exit status: 0 after a stop, 1
// when it could not start (the log says why). `configuration`, read from
// options.config (or nullptr without one), is what sessions start with;
// SIGHUP reads the file again and puts it in force for the sessions that
// start after it, or, when the new file is bad, logs why and keeps it.
int RunFastAgiServer(const ServerOptions& options,
                     std::shared_ptr<const Configuration> configuration);

}  // namespace hollowmere

#endif  // HOLLOWMERE_FASTAGI_SERVER_H_
