#include "outbox/pg_target.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <map>

namespace hollowmere {
namespace {

// A statement past this is cancelled by the server; a transaction left
// open by a node that went silent ends after the other, freeing its rows.
constexpr const char* kSessionBounds =
    "-c statement_timeout=5000 -c idle_in_transaction_session_timeout=10000";

// Unless the URI says otherwise: a dead peer is found within about ten
// seconds whether or not anything is being sent.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"connect_timeout", "5"},      {"keepalives", "1"},         {"keepalives_idle", "5"},
    {"keepalives_interval", "2"},  {"keepalives_count", "3"},   {"tcp_user_timeout", "10000"},
    {"application_name", "hollowmere_fastagi"},
};

// The URI with any password in it starred: libpq quotes a URI it can't
// read whole in its message. Up to the last '@', since a password may
// hold one; starring too much costs nothing.
std::string Redacted(const std::string& uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  const size_t start = scheme + 3;
  const size_t at = uri.rfind('@');
  const size_t colon = uri.find(':', start);
  if (at == std::string::npos || at < start || colon == std::string::npos || colon > at) {
    return uri;
  }
  return uri.substr(0, colon + 1) + "***" + uri.substr(at);
}

}  // namespace

bool PgTarget::Names(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::optional<PgTarget> PgTarget::Parse(std::string_view uri, std::string_view credentials,
                                        std::string* error) {
  char* message = nullptr;
  const std::string text(uri);
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &message);
  if (!options) {
    std::string why = message ? message : "out of memory";
    PQfreemem(message);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    for (size_t at; (at = why.find(text)) != std::string::npos;) {
      why.replace(at, text.size(), Redacted(text));
    }
    *error = "the outbox URI can't be read: " + why;
    return std::nullopt;
  }
  std::map<std::string, std::string> given;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val) given[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  if (given.contains("password")) {
    *error =
        "the outbox URI carries a password, which every local user could read on the command "
        "line; put it in a password file (passfile=, PGPASSFILE or ~/.pgpass) or the systemd "
        "credential pgpass instead";
    return std::nullopt;
  }
  if (!given.contains("passfile") && !credentials.empty()) {
    std::string path = std::string(credentials) + "/pgpass";
    if (access(path.c_str(), R_OK) == 0) given["passfile"] = path;
  }
  for (auto [keyword, value] : kDefaults) given.try_emplace(keyword, value);
  // Ours first, so that the URI's own -c settings win.
  std::string& session = given["options"];
  session = session.empty() ? kSessionBounds : std::string(kSessionBounds) + " " + session;

  PgTarget target;
  for (auto& [keyword, value] : given) target.params.emplace_back(keyword, value);
  auto part = [&given](const char* keyword, const char* fallback) {
    auto it = given.find(keyword);
    return it != given.end() && !it->second.empty() ? it->second : std::string(fallback);
  };
  target.shown = "postgresql host " + part("host", "(default)") + " port " +
                 part("port", "(default)") + " database " + part("dbname", "(default)") +
                 " user " + part("user", "(default)");
  return target;
}

}  // namespace hollowmere
