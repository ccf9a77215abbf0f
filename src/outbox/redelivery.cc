#include "outbox/redelivery.h"

#include <boost/asio/post.hpp>
#include <optional>

#include "http/async_submission.h"
#include "http/request_url.h"
#include "util/log.h"
#include "util/printable.h"
#include "outbox/outbox_record.h"

namespace hollowmere {
namespace {

std::string Id(int64_t id) { return "outbox entry " + std::to_string(id); }

std::string MsgQueueId(const OutboxEntry& entry) {
  std::optional<OutboxRecord> record = OutboxRecord::Decode(entry.record);
  return record ? record->values[kMsgqueueid] : std::string();
}

}  // namespace

// One attempt's working state, kept alive by the shared_ptr in the completion callback, because
// Finished still reads the entry, the record and the submission. The submission is optional since
// it can be built only once the record is decoded and the token found.
struct Redelivery::Attempt {
  OutboxEntry entry;
  OutboxRecord record;
  std::string token;
  std::optional<Submission> submission;
};

Redelivery::Redelivery(boost::asio::io_context& io, AsyncHttp& http, const ProxySettings& proxies,
                       Outbox& outbox, Profiles profiles, LoopMetrics* metrics)
    : io_(io),
      http_(http),
      proxies_(proxies),
      outbox_(outbox),
      profiles_(std::move(profiles)),
      metrics_(metrics),
      timer_(io),
      renew_timer_(io) {
  outbox_.OnKept([this](const std::string& url) { Kept(url); });
}

void Redelivery::Start() {
  Look();
  if (outbox_.shared()) Renew();
}

void Redelivery::Kept(const std::string& url) {
  std::lock_guard lock(kept_mutex_);
  if (kept_.empty() && !look_asked_) boost::asio::post(io_, [this] { TakeKept(); });
  if (url.empty()) {
    look_asked_ = true;
  } else {
    kept_.insert(url);
  }
}

void Redelivery::TakeKept() {
  std::unordered_set<std::string> urls;
  bool look = false;
  {
    std::lock_guard lock(kept_mutex_);
    urls.swap(kept_);
    std::swap(look, look_asked_);
  }
  if (look) Look();
  for (const std::string& url : urls) Fill(url);
}

void Redelivery::Stop() {
  stopped_ = true;
  timer_.cancel();
  renew_timer_.cancel();
}

// Once until a look at the store works again: a database away for a
// minute is one line, not one a look.
void Redelivery::StoreFailed(std::string_view what, const std::string& error) {
  if (store_failing_) return;
  store_failing_ = true;
  Log({"ERROR:", std::string(what) + ":", error}, {}, {.error = true});
}

void Redelivery::Renew() {
  if (stopped_) return;
  if (!busy_.empty()) {
    std::vector<Claim> claims;
    for (auto [id, claim] : busy_) claims.push_back({id, claim});
    outbox_.writer().Post(
        [claims = std::move(claims)](OutboxStore& store) {
          std::string error;
          store.Renew(claims, &error);
          return error;
        },
        [this](const std::string& error) {
          if (error.empty()) return;
          boost::asio::post(io_, [this, error] {
            StoreFailed("the outbox's leases could not be renewed", error);
          });
        });
  }
  renew_timer_.expires_after(outbox_.lease() / 3);
  renew_timer_.async_wait([this](boost::system::error_code error) {
    if (!error) Renew();
  });
}

void Redelivery::Schedule(int64_t next_lapse) {
  if (stopped_) return;
  Clock::duration wait = outbox_.shared() ? kSharedLookInterval : kLookInterval;
  // Just past the moment another node's lease lapses, so that what a
  // dead node held is taken up at once rather than at the slow poll.
  if (next_lapse >= 0) {
    wait = std::min(wait, Clock::duration(std::chrono::milliseconds(next_lapse) + kPastLapse));
  }
  timer_.expires_after(wait);
  timer_.async_wait([this](boost::system::error_code error) {
    if (!error) Look();
  });
}

// How an attempt ended goes to the store; until it is there, the entry is
// not taken again. An end that can't be written (the disk full, say) is
// tried again at each look, and meanwhile the entry is not sent again:
// the web application took it already.
void Redelivery::Record(int64_t id, OutboxWriter::Work work, bool synced) {
  auto kept = std::make_shared<OutboxWriter::Work>(std::move(work));
  outbox_.writer().Post(*kept, [this, id, kept](const std::string& error) {
    boost::asio::post(io_, [this, id, kept, error] {
      if (error.empty()) {
        busy_.erase(id);
        return;
      }
      if (unrecorded_.emplace(id, std::move(*kept)).second) {
        Log({"ERROR: the outbox could not record how", Id(id), "went (tried again):", error}, {},
            {.error = true});
      }
    });
  }, synced);
}

void Redelivery::RecordAgain() {
  std::unordered_map<int64_t, OutboxWriter::Work> again;
  // Empties the map before posting, so each end is posted once per look and one that fails again
  // finds its place free.
  again.swap(unrecorded_);
  for (auto& [id, work] : again) Record(id, std::move(work));
}

// What is due: dead letters, the operators' requests, and the
// destinations with a backlog; all in one trip to the store.
void Redelivery::Look() {
  if (stopped_ || looking_) return;
  looking_ = true;
  RecordAgain();
  metrics_->failing_destinations.Set(outbox_.health().Expire(DestinationHealth::Clock::now()));
  metrics_->redelivery_destinations.Set(destinations_.size());
  struct Found {
    std::vector<OutboxEntry> expired;
    std::vector<std::string> urls;
    Taken requested;
    int64_t next_lapse = -1;
  };
  auto found = std::make_shared<Found>();
  const int64_t cutoff =
      UnixMillis() - std::chrono::duration_cast<std::chrono::milliseconds>(
                         outbox_.policy().lifetime).count();
  outbox_.writer().Post(
      [found, cutoff](OutboxStore& store) {
        std::string error;
        found->expired = store.Expire(cutoff, &error);
        if (error.empty()) found->urls = store.Destinations(&error);
        found->requested.asked = Clock::now();
        if (error.empty()) found->requested.entries = store.RetryRequested(kConcurrency, &error);
        if (error.empty()) found->next_lapse = store.NextLapse(&error);
        return error;
      },
      [this, found](const std::string& error) {
        boost::asio::post(io_, [this, found, error] {
          looking_ = false;
          if (!error.empty()) {
            StoreFailed("reading the outbox failed", error);
            Schedule(-1);
            return;
          }
          store_failing_ = false;
          Looked(found->expired, found->urls, found->requested);
          Schedule(found->next_lapse);
        });
      });
}

void Redelivery::Looked(std::vector<OutboxEntry>& expired, std::vector<std::string>& urls,
                        Taken& requested) {
  const int64_t now = UnixMillis();
  for (const OutboxEntry& entry : expired) {
    Log({"ERROR:", Id(entry.id),
         "(msgqueueid " + ShownText(MsgQueueId(entry)) + ", for",
         ShownText(DisplayUrl(entry.url)) + ")", "moved to the dead letters after",
         std::to_string(entry.attempts), "attempts in",
         std::to_string((now - entry.since) / 1000), "s:", ShownText(entry.last_cause)},
        {}, {.msgqueueid = {}, .outcome = "DEAD", .error = true});
  }
  if (stopped_) return;
  // An operator's "retry now" is its own probe: it goes whatever the
  // destination's health.
  const bool in_time = InTime(requested);
  for (OutboxEntry& entry : requested.entries) {
    if (!in_time || busy_.contains(entry.id)) continue;
    Send(std::move(entry));
  }
  for (const std::string& url : urls) Fill(url);
}

void Redelivery::Fill(const std::string& url) {
  if (stopped_) return;
  Destination& destination = destinations_[url];
  if (destination.asking) {
    destination.woken = true;
    return;
  }
  if (destination.in_flight > kConcurrency / 2) return;
  size_t wanted = kConcurrency - destination.in_flight;
  bool probe = false;
  switch (outbox_.health().Admit(url, DestinationHealth::Clock::now())) {
    case DestinationHealth::Gate::kShut:
      // At rest, forgotten: the next pass starts again from the oldest.
      if (destination.in_flight == 0) destinations_.erase(url);
      return;
    case DestinationHealth::Gate::kProbe:
      if (destination.in_flight > 0) {
        outbox_.health().Unsent(url);
        return;
      }
      destination.cursor = 0;
      wanted = 1;
      probe = true;
      break;
    case DestinationHealth::Gate::kOpen:
      break;
  }
  destination.asking = true;
  auto taken = std::make_shared<Taken>();
  const int64_t after = destination.cursor;
  outbox_.writer().Post(
      [taken, url, after, wanted](OutboxStore& store) {
        std::string error;
        taken->asked = Clock::now();
        taken->entries = store.Take(url, after, wanted, &error);
        return error;
      },
      [this, url, probe, taken](const std::string& error) {
        boost::asio::post(io_, [this, url, probe, taken, error] {
          // The rows a failed transaction took are not this node's: rolled
          // back, they are free for any node, and even if only the
          // commit's answer was lost, nothing proves they are leased here.
          if (!error.empty()) {
            StoreFailed("reading the outbox failed", error);
            taken->entries.clear();
          }
          Took(url, probe, *taken);
        });
      });
}

bool Redelivery::InTime(const Taken& taken) {
  if (!outbox_.shared() || taken.entries.empty()) return true;
  // The database's clock started the lease after `asked`; an attempt
  // starts with at least a renewal's time left on it, or not at all.
  const Clock::duration left =
      outbox_.lease_term() - std::chrono::duration_cast<Clock::duration>(outbox_.lease()) / 3;
  if (Clock::now() < taken.asked + left) {
    late_ = false;
    return true;
  }
  if (!late_) {
    late_ = true;
    Log({"ERROR: outbox entries were taken too late to be attempted within their lease;"
         " they are left to lapse and be taken again: the database or this server is slow"},
        {}, {.error = true});
  }
  return false;
}

void Redelivery::Took(const std::string& url, bool probe, Taken& taken) {
  Destination& destination = destinations_[url];
  destination.asking = false;
  size_t sent = 0;
  std::vector<OutboxEntry>& entries = taken.entries;
  for (const OutboxEntry& entry : entries) destination.cursor = std::max(destination.cursor, entry.id);
  const bool in_time = InTime(taken);
  for (OutboxEntry& entry : entries) {
    if (stopped_ || !in_time || busy_.contains(entry.id)) continue;
    Send(std::move(entry));
    ++sent;
  }
  if (probe && sent == 0) outbox_.health().Unsent(url);
  // The end of the backlog: the next pass starts again from the oldest,
  // which holds those that failed in this one.
  if (destination.woken) {
    destination.woken = false;
    Fill(url);
    return;
  }
  if (entries.empty() && destination.in_flight == 0) destinations_.erase(url);
}

void Redelivery::Send(OutboxEntry entry) {
  auto attempt = std::make_shared<Attempt>();
  attempt->entry = std::move(entry);
  const OutboxEntry& e = attempt->entry;
  busy_.emplace(e.id, e.claim);
  ++destinations_[e.url].in_flight;
  std::optional<OutboxRecord> record = OutboxRecord::Decode(e.record);
  if (!record) {
    const std::string cause = "its record is damaged (checksum or layout)";
    Log({"ERROR:", Id(e.id), "was set aside in quarantine:", cause}, {}, {.error = true});
    metrics_->Redelivered(RedeliveryResult::kQuarantined);
    Settle(e.url, e.id, [claim = Claim{e.id, e.claim}, cause](OutboxStore& store) {
      std::string error;
      store.Quarantine(claim, cause, &error);
      return error;
    });
    return;
  }
  attempt->record = std::move(*record);
  if (!attempt->record.profile.empty()) {
    std::shared_ptr<const ProfileDirectory> profiles = profiles_();
    const Profile* profile = profiles ? profiles->Find(attempt->record.profile) : nullptr;
    if (!profile) {
      // No token to send it with until an operator puts the profile back
      // and retries it; tried again meanwhile, it would only spin.
      const std::string cause =
          "no profile \"" + attempt->record.profile + "\" in the server's configuration";
      Log({"ERROR:", Id(e.id), "moved to the dead letters:", ShownText(cause)}, {},
          {.msgqueueid = attempt->record.values[kMsgqueueid], .error = true});
      metrics_->Redelivered(RedeliveryResult::kDead);
      Settle(e.url, e.id, [claim = Claim{e.id, e.claim}, cause](OutboxStore& store) {
        std::string error;
        store.Bury(claim, cause, &error);
        return error;
      });
      return;
    }
    attempt->token = profile->token;
  }
  attempt->submission.emplace(attempt->record.ToMessage(attempt->token), proxies_, e.key);
  CarrySubmission(http_, *attempt->submission, [this, attempt] { Finished(attempt); });
}

void Redelivery::Finished(const std::shared_ptr<Attempt>& attempt) {
  const OutboxEntry& e = attempt->entry;
  const SubmissionEnd& end = attempt->submission->end();
  Verdict verdict = outbox_.policy().Judge(end, std::chrono::system_clock::now());
  const int64_t attempts = e.attempts + 1;
  const LogFields fields = {.msgqueueid = attempt->record.values[kMsgqueueid], .http_status = end.status};
  OutboxWriter::Work record_end;
  switch (verdict.kind) {
    case Verdict::Kind::kTaken:
      outbox_.health().Reached(e.url, DestinationHealth::Clock::now());
      Log({Id(e.id), "delivered on attempt", std::to_string(attempts) + ":",
           end.kind == SubmissionEnd::Kind::kReply ? "HTTP " + std::to_string(end.status)
                                                   : end.outcome.text},
          {}, fields);
      metrics_->Redelivered(RedeliveryResult::kDelivered);
      record_end = [claim = Claim{e.id, e.claim}](OutboxStore& store) {
        std::string error;
        store.Remove(claim, &error);
        return error;
      };
      break;
    case Verdict::Kind::kRetry:
      outbox_.health().Failed(e.url, verdict, DestinationHealth::Clock::now());
      metrics_->Redelivered(RedeliveryResult::kDeferred);
      record_end = [claim = Claim{e.id, e.claim}, cause = verdict.cause](OutboxStore& store) {
        std::string error;
        store.Defer(claim, cause, &error);
        return error;
      };
      break;
    case Verdict::Kind::kRefused:
      outbox_.health().Unsent(e.url);
      Log({"ERROR:", Id(e.id), "moved to the dead letters: it can't be sent:",
           ShownText(verdict.cause)},
          {}, {.msgqueueid = attempt->record.values[kMsgqueueid], .error = true});
      metrics_->Redelivered(RedeliveryResult::kDead);
      record_end = [claim = Claim{e.id, e.claim}, cause = verdict.cause](OutboxStore& store) {
        std::string error;
        store.Bury(claim, cause, &error);
        return error;
      };
      break;
  }
  // A delivered entry's removal rides on the next sync: a crash of the
  // machine before it sends the message again, with its key, which the
  // web application knows; every message otherwise would cost two syncs.
  Settle(e.url, e.id, std::move(record_end), verdict.kind != Verdict::Kind::kTaken);
}

void Redelivery::Settle(const std::string& url, int64_t id, OutboxWriter::Work record_end,
                        bool synced) {
  Record(id, std::move(record_end), synced);
  --destinations_[url].in_flight;
  Fill(url);
}

}  // namespace hollowmere
