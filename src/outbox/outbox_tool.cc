/*
 * Parses the arguments that follow "outbox", opens the store they name and carries out one command
 * on it. All arguments are checked before the store is opened, so a usage error touches nothing.
 * The listing commands read entries of two states and print each as a text line or a JSON object,
 * and "show" prints one entry over several lines. The commands that change a single entry hand the
 * store's answer and the error text to Acted, which turns them into a message and an exit status.
 */
#include "outbox/outbox_tool.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "http/request_url.h"
#include "outbox/outbox.h"
#include "outbox/outbox_record.h"
#include "outbox/outbox_store.h"
#include "util/printable.h"

namespace hollowmere {
namespace {

constexpr const char* kUsage =
    "usage: hollowmere_fastagi outbox [--outbox DIR|URI] list [--json] | dead [--json] | show ID |\n"
    "       retry ID|all | hold ID | release ID | delete ID\n";

// Whole seconds only: the division drops the milliseconds, so 1999 gives 1970-01-01T00:00:01Z. The
// text is normally 20 characters, and even the largest int64_t, with its nine-digit year, fits the
// buffer.
std::string Utc(int64_t millis) {
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The whole text must be a number from 1 up: "12x" stops before its end, "+5" and an empty word
// don't parse, and "0" or "-3" parse but fail the last test. A number too large for int64_t sets
// the error. *id may have been written even when the answer is false.
bool ParseId(std::string_view text, int64_t* id) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *id);
  return error == std::errc() && end == text.data() + text.size() && *id > 0;
}

// A shared store's lease; a lapsed one is no one's.
bool Leased(const OutboxEntry& e) {
  return !e.lease_node.empty() && e.lease_until >= UnixMillis();
}

// The node holding it and until when.
std::string Lease(const OutboxEntry& e) {
  // Empty when no lease is running, which the callers test to leave the lease out altogether.
  return Leased(e) ? ShownText(e.lease_node) + " until " + Utc(e.lease_until) : std::string();
}

// Begins with its own comma, because it is put straight after the last field; with no running
// lease it adds nothing and the object stays valid JSON.
std::string LeaseJson(const OutboxEntry& e) {
  if (!Leased(e)) return {};
  return ",\"leased_to\":" + JsonString(e.lease_node) + ",\"lease_until\":\"" +
         Utc(e.lease_until) + "\"";
}

// One object to a line, with no array around a listing, so that output can be read line by line. A
// record that can't be decoded still gets its line, with null for what would have come from it.
void PrintJson(FILE* out, const OutboxEntry& e) {
  std::optional<OutboxRecord> record = OutboxRecord::Decode(e.record);
  auto field = [&record](size_t i) {
    return record ? JsonString(record->values[i]) : std::string("null");
  };
  // Null stands for two cases here: a damaged record and a record that names no profile.
  std::string profile =
      record && !record->profile.empty() ? JsonString(record->profile) : std::string("null");
  fprintf(out,
          "{\"id\":%lld,\"state\":\"%s\",\"queued_at\":\"%s\",\"attempts\":%lld,\"url\":%s,"
          "\"msgqueueid\":%s,\"from\":%s,\"to\":%s,\"profile\":%s,\"last_cause\":%s,"
          "\"key\":%s%s}\n",
          static_cast<long long>(e.id), std::string(StateName(e.state)).c_str(),
          Utc(e.queued_at).c_str(), static_cast<long long>(e.attempts),
          JsonString(DisplayUrl(e.url)).c_str(), field(5).c_str(), field(2).c_str(), field(3).c_str(),
          profile.c_str(), JsonString(e.last_cause).c_str(), JsonString(e.key).c_str(),
          LeaseJson(e).c_str());
}

void PrintLine(FILE* out, const OutboxEntry& e) {
  // Taken once, since the answer depends on the clock: a second call could find the lease lapsed
  // between the test and the print.
  const std::string lease = Lease(e);
  std::optional<OutboxRecord> record = OutboxRecord::Decode(e.record);
  std::string who = record ? "from " + ShownText(record->values[kFrom]) + " to " +
                                 ShownText(record->values[kTo]) + " msgqueueid " +
                                 ShownText(record->values[kMsgqueueid])
                           : std::string("(record damaged)");
  // Seven fields divided by tabs, and an eighth only while a lease is running.
  fprintf(out, "%lld\t%s\t%s\t%lld attempts\t%s\t%s\t%s%s\n", static_cast<long long>(e.id),
          std::string(StateName(e.state)).c_str(), Utc(e.queued_at).c_str(),
          static_cast<long long>(e.attempts), ShownText(DisplayUrl(e.url)).c_str(), who.c_str(),
          ShownText(e.last_cause).c_str(), lease.empty() ? "" : ("\tleased to " + lease).c_str());
}

void PrintWhole(FILE* out, const OutboxEntry& e) {
  fprintf(out, "id: %lld\nstate: %s\nqueued at: %s\nlifetime from: %s\nattempts: %lld\n",
          static_cast<long long>(e.id), std::string(StateName(e.state)).c_str(),
          Utc(e.queued_at).c_str(), Utc(e.since).c_str(), static_cast<long long>(e.attempts));
  fprintf(out, "last cause: %s\nidempotency key: %s\nurl: %s\n", ShownText(e.last_cause).c_str(),
          ShownText(e.key).c_str(), ShownText(DisplayUrl(e.url)).c_str());
  if (std::string lease = Lease(e); !lease.empty()) fprintf(out, "lease: %s\n", lease.c_str());
  std::optional<OutboxRecord> record = OutboxRecord::Decode(e.record);
  // The fields above come from the entry itself, so they are shown even when its record can't be
  // read.
  if (!record) {
    fprintf(out, "record: damaged (%zu bytes)\n", e.record.size());
    return;
  }
  if (record->profile.empty()) {
    fprintf(out, "token: kept in the entry (not shown)\n");
  } else {
    fprintf(out, "token: the profile %s's, when it is sent\n", ShownText(record->profile).c_str());
  }
  // Indexed like the record's values. The loop starts at 2, so the two null names never reach
  // fprintf and the first two values are left out. A record with more than ten values would need
  // more names here.
  static constexpr const char* kNames[] = {nullptr, nullptr, "from",    "to",      "body",
                                           "msgqueueid",       "context", "channel", "astchan",
                                           "branch"};
  for (size_t i = 2; i < record->values.size(); ++i) {
    fprintf(out, "%s: %s\n", kNames[i], ShownText(record->values[i]).c_str());
  }
}

int List(OutboxStore& store, EntryState one, EntryState other, bool json, FILE* out, FILE* err) {
  std::string error;
  std::vector<OutboxEntry> entries = store.List(one, other, &error);
  // The error text decides, not the number of entries: an empty list is a success that prints
  // nothing.
  if (!error.empty()) {
    fprintf(err, "hollowmere_fastagi outbox: %s\n", error.c_str());
    return 1;
  }
  for (const OutboxEntry& entry : entries) json ? PrintJson(out, entry) : PrintLine(out, entry);
  return 0;
}

// For an action on one entry: its outcome as an exit status, with a line.
int Acted(bool changed, const std::string& error, std::string_view done, int64_t id,
          std::string_view unchanged, FILE* out, FILE* err) {
  // An error is looked at first, because `changed` is false then too and would be reported as a
  // missing entry.
  if (!error.empty()) {
    fprintf(err, "hollowmere_fastagi outbox: %s\n", error.c_str());
    return 1;
  }
  if (!changed) {
    // `unchanged` brings its own trailing space: "held " with 7 reads "no held entry 7", and an
    // empty one "no entry 7".
    fprintf(err, "hollowmere_fastagi outbox: no %.*sentry %lld\n",
            static_cast<int>(unchanged.size()), unchanged.data(), static_cast<long long>(id));
    return 1;
  }
  fprintf(out, "entry %lld %.*s\n", static_cast<long long>(id), static_cast<int>(done.size()),
          done.data());
  return 0;
}

}  // namespace

int RunOutboxTool(std::span<const char* const> args, FILE* out, FILE* err) {
  std::string dir(kDefaultOutboxDir);
  std::vector<std::string_view> words;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // As the last argument, with no value after it, it falls through to the words, and the checks
    // below reject it as a usage error.
    if (arg == "--outbox" && i + 1 < args.size()) {
      dir = args[++i];
    } else if (arg.starts_with("--outbox=")) {
      dir = arg.substr(9);
    } else if (arg == "--json") {
      json = true;
    } else {
      words.push_back(arg);
    }
  }
  const std::string_view command = words.empty() ? "" : words[0];
  const bool listing = command == "list" || command == "dead";
  int64_t id = 0;
  const bool all = words.size() == 2 && command == "retry" && words[1] == "all";
  // ParseId fills `id` as part of this test, and the count is tested first so that words[1]
  // exists. "all" passes only after "retry": "hold all" fails as an ID.
  if (dir.empty() || (listing && words.size() != 1) ||
      (!listing && (words.size() != 2 || (!all && !ParseId(words[1], &id)))) ||
      (json && !listing) ||
      (!listing && command != "show" && command != "retry" && command != "hold" &&
       command != "release" && command != "delete")) {
    fputs(kUsage, err);
    return 2;
  }
  std::string error;
  std::unique_ptr<OutboxStore> store = OpenExistingStore(dir, &error);
  if (!store) {
    fprintf(err, "hollowmere_fastagi outbox: %s\n", error.c_str());
    return 1;
  }
  if (command == "list") return List(*store, EntryState::kQueued, EntryState::kHeld, json, out, err);
  if (command == "dead") {
    return List(*store, EntryState::kDead, EntryState::kQuarantined, json, out, err);
  }
  if (command == "show") {
    std::optional<OutboxEntry> entry = store->Find(id, &error);
    // No entry means either a failure or an unknown ID; Acted tells them apart by the error text.
    if (!entry) return Acted(false, error, "", id, "", out, err);
    PrintWhole(out, *entry);
    return 0;
  }
  // Must come before the plain "retry" below, which has the same command word and would run with
  // `id` still 0.
  if (all) {
    size_t changed = store->RetryAll(&error);
    if (!error.empty()) {
      fprintf(err, "hollowmere_fastagi outbox: %s\n", error.c_str());
      return 1;
    }
    fprintf(out, "%zu entries to be tried now\n", changed);
    return 0;
  }
  if (command == "retry") {
    // Acted takes `error` by reference and reads it once the store's call has returned, so the
    // order in which the arguments are evaluated doesn't matter.
    return Acted(store->Retry(id, UnixMillis(), &error), error, "to be tried now", id,
                 "queued or dead ", out, err);
  }
  if (command == "hold") {
    return Acted(store->Hold(id, &error), error, "held", id, "queued ", out, err);
  }
  if (command == "release") {
    return Acted(store->Release(id, UnixMillis(), &error), error, "released", id, "held ", out, err);
  }
  // Only "delete" can get this far. A command added to the check above needs its own branch before
  // this line, or it would delete the entry.
  return Acted(store->Delete(id, &error), error, "deleted", id, "", out, err);
}

}  // namespace hollowmere
