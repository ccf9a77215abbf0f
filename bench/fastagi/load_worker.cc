#include "load_worker.h"

#include <stdio.h>

#include <memory>

#include "load_report.h"
#include "load_session.h"

namespace hollowmere::bench {
namespace {

// The per-session log goes out in pieces this big, so its lock is rare.
constexpr size_t kLogFlush = 64 * 1024;

}  // namespace

LoadWorker::LoadWorker(LoadPlan* plan, size_t slots, double rate)
    : plan_(plan), slots_(slots), rate_(rate) {
  if (plan->options().pbxs > 0 && rate > 0) queues_.resize(slots);
}

void LoadWorker::Run() {
  if (rate_ > 0) {
    Tick();
  } else {
    while (open_total_ < slots_ && StartOne()) {
    }
  }
  context_.run();
  // After a full run these counts are zero; after Stop they hold what was still open.
  for (size_t k = 0; k < kKinds; ++k) tally_.AddHung(static_cast<Kind>(k), open_[k]);
  if (!log_.empty()) plan_->WriteLog(log_);
}

bool LoadWorker::StartOne() {
  if (!starting_) return false;
  std::optional<uint64_t> n = plan_->Claim();
  if (!n) {
    starting_ = false;
    return false;
  }
  Launch(*n);
  return true;
}

void LoadWorker::Launch(uint64_t n) {
  Kind kind = KindOf(n, plan_->options().shares);
  ++open_[static_cast<size_t>(kind)];
  ++open_total_;
  std::make_shared<LoadSession>(this, n, kind)->Start();
}

void LoadWorker::Arrive() {
  std::optional<uint64_t> n = plan_->Claim();
  if (!n) {
    starting_ = false;
    return;
  }
  size_t queue = next_queue_++ % queues_.size();
  switch (queues_[queue].Offer(*n)) {
    case MessageQueue::Taken::kRun:
      queue_of_[*n] = queue;
      Launch(*n);
      break;
    case MessageQueue::Taken::kWait:
      break;
    case MessageQueue::Taken::kDropped:
      tally_.CountDropped();
      break;
  }
}

void LoadWorker::Tick() {
  double elapsed = std::chrono::duration<double>(Clock::now() - plan_->start()).count();
  auto due = static_cast<uint64_t>(elapsed * rate_) + 1;
  while (scheduled_ < due && starting_) {
    ++scheduled_;
    if (!queues_.empty()) {
      Arrive();
    } else if (open_total_ < slots_) {
      StartOne();
    } else {
      ++owed_;
      tally_.CountHeldBack();
    }
  }
  if (!starting_ || plan_->Exhausted()) {
    starting_ = false;
    return;
  }
  ticker_.expires_at(plan_->start() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(scheduled_ / rate_)));
  ticker_.async_wait([this](const boost::system::error_code& error) {
    if (!error) Tick();
  });
}

void LoadWorker::Ended(const LoadSession& session, End end, Clock::duration latency) {
  --open_[static_cast<size_t>(session.kind())];
  --open_total_;
  const HostChannel& channel = session.channel();
  tally_.Add(session.kind(), end, latency, channel.Variable("RESULT"), channel.rejected());
  if (plan_->logging()) LogSession(session, end, latency);
  if (!queues_.empty()) {
    auto it = queue_of_.find(session.number());
    size_t queue = it->second;
    queue_of_.erase(it);
    if (std::optional<uint64_t> next = queues_[queue].Finished()) {
      queue_of_[*next] = queue;
      Launch(*next);
    }
  } else if (rate_ == 0) {
    StartOne();
  } else if (owed_ > 0 && StartOne()) {
    --owed_;
  }
}

void LoadWorker::LogSession(const LoadSession& session, End end, Clock::duration latency) {
  const std::string* result = session.channel().Variable("RESULT");
  char figures[160];
  snprintf(figures, sizeof figures, "\", \"kind\": \"%s\", \"end\": \"%s\", \"latency_ms\": %.3f",
           std::string(KindName(session.kind())).c_str(), std::string(EndName(end)).c_str(),
           std::chrono::duration<double, std::milli>(latency).count());
  log_ += "{\"msgqueueid\": \"";
  log_ += JsonEscaped(plan_->block(session.kind()).MessageId(session.number()));
  log_ += figures;
  log_ += ", \"result\": ";
  log_ += result ? "\"" + JsonEscaped(*result) + "\"" : "null";
  log_ += "}\n";
  if (log_.size() >= kLogFlush) {
    plan_->WriteLog(log_);
    log_.clear();
  }
}

}  // namespace hollowmere::bench
