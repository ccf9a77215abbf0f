#include "outbox/outbox_tool.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include "outbox/outbox.h"
#include "outbox/outbox_record.h"
#include "outbox/outbox_store.h"

namespace hollowmere {
namespace {

constexpr const char* kUsage =
    "usage: hollowmere_fastagi outbox [--outbox DIR] list [--json] | dead [--json] | show ID |\n"
    "       retry ID|all | hold ID | release ID | delete ID\n";

// The length of the UTF-8 sequence at the start of `text`, or 0 when it
// is not one.
size_t Utf8Length(std::string_view text) {
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto follows = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char first = byte(0);
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return follows(1) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    if (!follows(1) || !follows(2)) return 0;
    if ((first == 0xE0 && byte(1) < 0xA0) || (first == 0xED && byte(1) > 0x9F)) return 0;
    return 3;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    if (!follows(1) || !follows(2) || !follows(3)) return 0;
    if ((first == 0xF0 && byte(1) < 0x90) || (first == 0xF4 && byte(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

std::string Hex(unsigned char c, std::string_view prefix, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
  return out;
}

std::string Utc(int64_t millis) {
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool ParseId(std::string_view text, int64_t* id) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *id);
  return error == std::errc() && end == text.data() + text.size() && *id > 0;
}

void PrintJson(FILE* out, const OutboxEntry& e) {
  std::optional<OutboxRecord> record = OutboxRecord::Decode(e.record);
  auto field = [&record](size_t i) {
    return record ? JsonString(record->values[i]) : std::string("null");
  };
  std::string profile =
      record && !record->profile.empty() ? JsonString(record->profile) : std::string("null");
  fprintf(out,
          "{\"id\":%lld,\"state\":\"%s\",\"queued_at\":\"%s\",\"attempts\":%lld,\"url\":%s,"
          "\"msgqueueid\":%s,\"from\":%s,\"to\":%s,\"profile\":%s,\"last_cause\":%s,"
          "\"key\":%s}\n",
          static_cast<long long>(e.id), std::string(StateName(e.state)).c_str(),
          Utc(e.queued_at).c_str(), static_cast<long long>(e.attempts),
          JsonString(e.url).c_str(), field(5).c_str(), field(2).c_str(), field(3).c_str(),
          profile.c_str(), JsonString(e.last_cause).c_str(), JsonString(e.key).c_str());
}

void PrintLine(FILE* out, const OutboxEntry& e) {
  std::optional<OutboxRecord> record = OutboxRecord::Decode(e.record);
  std::string who = record ? "from " + ShownText(record->values[2]) + " to " +
                                 ShownText(record->values[3]) + " msgqueueid " +
                                 ShownText(record->values[5])
                           : std::string("(record damaged)");
  fprintf(out, "%lld\t%s\t%s\t%lld attempts\t%s\t%s\t%s\n", static_cast<long long>(e.id),
          std::string(StateName(e.state)).c_str(), Utc(e.queued_at).c_str(),
          static_cast<long long>(e.attempts), ShownText(e.url).c_str(), who.c_str(),
          ShownText(e.last_cause).c_str());
}

void PrintWhole(FILE* out, const OutboxEntry& e) {
  fprintf(out, "id: %lld\nstate: %s\nqueued at: %s\nlifetime from: %s\nattempts: %lld\n",
          static_cast<long long>(e.id), std::string(StateName(e.state)).c_str(),
          Utc(e.queued_at).c_str(), Utc(e.since).c_str(), static_cast<long long>(e.attempts));
  fprintf(out, "last cause: %s\nidempotency key: %s\nurl: %s\n", ShownText(e.last_cause).c_str(),
          ShownText(e.key).c_str(), ShownText(e.url).c_str());
  std::optional<OutboxRecord> record = OutboxRecord::Decode(e.record);
  if (!record) {
    fprintf(out, "record: damaged (%zu bytes)\n", e.record.size());
    return;
  }
  if (record->profile.empty()) {
    fprintf(out, "token: kept in the entry (not shown)\n");
  } else {
    fprintf(out, "token: the profile %s's, when it is sent\n", ShownText(record->profile).c_str());
  }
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
  if (!error.empty()) {
    fprintf(err, "hollowmere_fastagi outbox: %s\n", error.c_str());
    return 1;
  }
  if (!changed) {
    fprintf(err, "hollowmere_fastagi outbox: no %.*sentry %lld\n",
            static_cast<int>(unchanged.size()), unchanged.data(), static_cast<long long>(id));
    return 1;
  }
  fprintf(out, "entry %lld %.*s\n", static_cast<long long>(id), static_cast<int>(done.size()),
          done.data());
  return 0;
}

}  // namespace

std::string ShownText(std::string_view value) {
  std::string out;
  while (!value.empty()) {
    size_t n = Utf8Length(value);
    unsigned char c = static_cast<unsigned char>(value[0]);
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F || c == '\\'))) {
      out += c == '\\' ? std::string("\\\\") : Hex(c, "\\x", 2);
      n = 1;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(value[1]) < 0xA0) {
      // C1 controls steer a terminal as well as C0 ones.
      out += Hex(static_cast<unsigned char>(value[0]), "\\x", 2) +
             Hex(static_cast<unsigned char>(value[1]), "\\x", 2);
    } else {
      out.append(value.substr(0, n));
    }
    value.remove_prefix(n);
  }
  return out;
}

std::string JsonString(std::string_view value) {
  std::string out = "\"";
  while (!value.empty()) {
    size_t n = Utf8Length(value);
    unsigned char c = static_cast<unsigned char>(value[0]);
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
      out += Hex(c, "\\u", 4);
    } else {
      out.append(value.substr(0, n));
    }
    value.remove_prefix(n);
  }
  return out + "\"";
}

int RunOutboxTool(std::span<const char* const> args, FILE* out, FILE* err) {
  std::string dir(kDefaultOutboxDir);
  std::vector<std::string_view> words;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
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
  if (dir.empty() || (listing && words.size() != 1) ||
      (!listing && (words.size() != 2 || (!all && !ParseId(words[1], &id)))) ||
      (json && !listing) ||
      (!listing && command != "show" && command != "retry" && command != "hold" &&
       command != "release" && command != "delete")) {
    fputs(kUsage, err);
    return 2;
  }
  std::string error;
  std::unique_ptr<OutboxStore> store = OutboxStore::OpenExisting(dir, &error);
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
    if (!entry) return Acted(false, error, "", id, "", out, err);
    PrintWhole(out, *entry);
    return 0;
  }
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
    return Acted(store->Retry(id, UnixMillis(), &error), error, "to be tried now", id,
                 "queued or dead ", out, err);
  }
  if (command == "hold") {
    return Acted(store->Hold(id, &error), error, "held", id, "queued ", out, err);
  }
  if (command == "release") {
    return Acted(store->Release(id, &error), error, "released", id, "held ", out, err);
  }
  return Acted(store->Delete(id, &error), error, "deleted", id, "", out, err);
}

}  // namespace hollowmere
