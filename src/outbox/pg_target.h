// Where a shared outbox is: a PostgreSQL connection URI given to --outbox
// (postgresql://... or postgres://..., libpq's own form, which carries
// multi-host lists, target_session_attrs, sslmode and the rest), checked
// and completed into the parameters every connection of the server uses.
//
// The password never comes with the URI, since a command line is seen by
// every local user: it comes from libpq's password file (PGPASSFILE,
// ~/.pgpass, or passfile= in the URI), or from a systemd credential
// named pgpass, used as that file when the URI names none. Each
// connection gets bounds of its own on every statement, on a transaction
// left idle, and on a silent peer, unless the URI sets them otherwise.
#ifndef HOLLOWMERE_OUTBOX_PG_TARGET_H_
#define HOLLOWMERE_OUTBOX_PG_TARGET_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hollowmere {

struct PgTarget {
  // Keyword and value for PQconnectdbParams, in order.
  std::vector<std::pair<std::string, std::string>> params;
  // For logs: host(s), port(s), database and user; never a password.
  std::string shown;

  // Whether --outbox's value names a database rather than a directory.
  static bool Names(std::string_view location);
  // `credentials`: $CREDENTIALS_DIRECTORY, or empty. Nothing, with
  // `error` set, for a URI libpq can't read or one with a password.
  static std::optional<PgTarget> Parse(std::string_view uri, std::string_view credentials,
                                       std::string* error);
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTBOX_PG_TARGET_H_
