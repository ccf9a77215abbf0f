// The composition root: the loops, the listener, admission, the reload and
// the stop wired together, with the outbox, its redelivery and the
// metrics endpoint when asked for.
#include "server/fastagi_server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/http_transfer.h"
#include "http/proxy_choice.h"
#include "ops/journal.h"
#include "ops/metrics.h"
#include "ops/metrics_endpoint.h"
#include "ops/process_stats.h"
#include "ops/watchdog.h"
#include "outbox/outbox.h"
#include "outbox/redelivery.h"
#include "server/admission.h"
#include "server/configuration_reload.h"
#include "server/event_loops.h"
#include "server/listener.h"
#include "server/server_stop.h"
#include "server/socket_address.h"
#include "util/command_help.h"
#include "util/log.h"

namespace hollowmere {
namespace {

using boost::asio::ip::tcp;

constexpr auto kTrimInterval = std::chrono::seconds(5);

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.append(separator);
    out.append(item);
  }
  return out;
}

// What a scrape shows of the outbox.
struct OutboxState {
  std::optional<OutboxCounts> entries;
  std::optional<SharedStoreState> store;
};

// Read by the outbox's writer between commits; the entries are left out
// when that fails or takes too long (the scrape goes on without them). A
// shared store that can't be reached is shown as such, its counters as
// they were last read.
OutboxState ReadOutboxState(Outbox& outbox, SharedStoreState* last) {
  auto read = std::make_shared<std::promise<OutboxState>>();
  std::future<OutboxState> result = read->get_future();
  auto state = std::make_shared<OutboxState>();
  outbox.writer().Post(
      [state](OutboxStore& store) {
        std::string error;
        state->entries = store.CountByState(&error);
        if (!error.empty()) state->entries.reset();
        state->store = store.Shared();
        return std::string();
      },
      [read, state](const std::string&) { read->set_value(*state); });
  OutboxState found;
  if (result.wait_for(std::chrono::seconds(2)) == std::future_status::ready) found = result.get();
  if (!outbox.shared()) return found;
  if (found.store && found.store->connected) {
    *last = *found.store;
  } else {
    found.store = SharedStoreState{.commits = last->commits,
                                   .commit_seconds = last->commit_seconds};
  }
  return found;
}

class Server {
 public:
  Server(const ServerOptions& options, std::shared_ptr<const Configuration> configuration);
  int Run();

 private:
  void Admit(tcp::socket socket);
  void SessionEnded();
  void GiveBackMemory();
  void LogStart() const;
  bool ServeMetrics();
  bool OpenOutbox();

  const ServerOptions options_;
  const ProxySettings proxies_ = ProxySettings::FromEnvironment();
  Admission admission_;
  EventLoops loops_;
  Listener listener_;
  ConfigurationReload reload_;
  ServerStop stop_;
  std::chrono::steady_clock::time_point last_trim_{};
  std::unique_ptr<MetricsEndpoint> metrics_;
  std::unique_ptr<Redelivery> redelivery_;
  // After the loops and the redelivery, so that it goes first: it
  // finishes its commits, and what they post lands on loops that are
  // stopped but still there, never on a redelivery that is gone.
  std::unique_ptr<Outbox> outbox_;
};

Server::Server(const ServerOptions& options, std::shared_ptr<const Configuration> configuration)
    : options_(options),
      admission_(options.allow, options.max_sessions, RaiseDescriptorLimit()),
      loops_(options.threads, proxies_, admission_.max_sessions(), options.reply_timeout,
             [this] { SessionEnded(); }),
      listener_(loops_.main().io, [this](tcp::socket socket) { Admit(std::move(socket)); }),
      reload_(loops_.main().io, options.config, std::move(configuration),
              !options.outbox.dir.empty()),
      stop_(loops_, admission_, options.drain_timeout) {}

int Server::Run() {
  if (StandardErrorIsJournal()) SetLogSink(SendToJournal);
  StartHttpClient();
  if (!OpenOutbox() || !listener_.Listen(options_.listen) || !ServeMetrics()) return 1;
  LogStart();
  reload_.AwaitReload();
  stop_.AwaitSignal([this] {
    if (redelivery_) redelivery_->Stop();
    listener_.Close();
  });
  listener_.Start();
  loops_.StartThreads();
  if (redelivery_) redelivery_->Start();
  sd_notifyf(0, "READY=1\nSTATUS=Serving on %s", Join(listener_.addresses(), ", ").c_str());
  std::vector<boost::asio::io_context*> watched;
  for (auto& loop : loops_.all()) watched.push_back(&loop->io);
  auto watchdog = std::make_unique<Watchdog>(std::move(watched));
  loops_.main().io.run();
  watchdog.reset();
  loops_.JoinThreads();
  // A scrape reads the outbox: the endpoint goes before it.
  metrics_.reset();
  outbox_.reset();
  return 0;
}

void Server::LogStart() const {
  std::vector<std::string> allowed;
  for (const AddressBlock& block : admission_.allow()) allowed.push_back(block.ToString());
  const std::shared_ptr<const Configuration>& configuration = reload_.current();
  Log({"hollowmere_fastagi", Version(), "listening on", Join(listener_.addresses(), ", ") + ";",
       "allowing", Join(allowed, ", ") + ";", "at most", std::to_string(admission_.max_sessions()),
       "sessions; drain timeout", std::to_string(options_.drain_timeout.count()), "s;",
       std::to_string(loops_.all().size()), "event loops;",
       (configuration ? "profiles from " + configuration->path() + ": " + configuration->Names()
                      : std::string("no configuration file")) +
           (outbox_ ? "; outbox in " + outbox_->shown() : "")});
}

void Server::Admit(tcp::socket socket) {
  boost::system::error_code error;
  tcp::endpoint endpoint = socket.remote_endpoint(error);
  if (error) return;  // gone already
  std::string peer = EndpointText(endpoint);
  if (std::optional<Admission::Refusal> refusal = admission_.Admit(endpoint.address().to_string())) {
    loops_.main().metrics.Ended(refusal->outcome);
    Refuse(&socket, peer, *refusal);
    return;
  }
  loops_.StartSession(std::move(socket), std::move(peer), reload_.current());
}

void Server::SessionEnded() {
  if (admission_.Ended() != 0) return;
  boost::asio::post(loops_.main().io, [this] {
    if (admission_.active() != 0) return;
    if (stop_.stopping()) {
      stop_.Finish();
    } else {
      GiveBackMemory();
    }
  });
}

void Server::GiveBackMemory() {
  // After a burst the allocator keeps its free pages for the next one; an
  // idle server should be back near its idle size. Not more often than
  // this, since trimming walks the whole heap.
  auto now = std::chrono::steady_clock::now();
  if (now - last_trim_ < kTrimInterval) return;
  last_trim_ = now;
  malloc_trim(0);
}

bool Server::ServeMetrics() {
  if (options_.metrics.port == 0) return true;
  std::vector<const LoopMetrics*> counts;
  for (auto& loop : loops_.all()) counts.push_back(&loop->metrics);
  std::string error;
  // A shared store's counters as last read, for a scrape that can't read
  // them now.
  auto last = std::make_shared<SharedStoreState>();
  auto reading = std::make_shared<std::mutex>();
  metrics_ = MetricsEndpoint::Start(
      tcp::endpoint(AsioAddress(options_.metrics.ip), options_.metrics.port),
      [counts, outbox = outbox_.get(), last, reading] {
        OutboxState state;
        if (outbox) {
          std::lock_guard lock(*reading);
          state = ReadOutboxState(*outbox, last.get());
        }
        return RenderMetrics(counts, ReadProcessStats(), Version(),
                             state.entries ? &*state.entries : nullptr,
                             state.store ? &*state.store : nullptr);
      },
      &error);
  if (!metrics_) {
    Log({"could not serve metrics on", options_.metrics.ToString() + ":", error});
    return false;
  }
  Log({"metrics at http://" + options_.metrics.ToString() + "/metrics"});
  return true;
}

bool Server::OpenOutbox() {
  if (options_.outbox.dir.empty()) return true;
  std::string error;
  outbox_ = Outbox::Open(options_.outbox, &error);
  if (!outbox_) {
    Log({"could not open the outbox:", error});
    return false;
  }
  for (auto& loop : loops_.all()) {
    loop->services.outbox = outbox_.get();
    loop->services.answer = options_.answer;
  }
  redelivery_ = std::make_unique<Redelivery>(loops_.main().io, loops_.main().http, proxies_,
                                             *outbox_, [this] { return reload_.current(); },
                                             &loops_.main().metrics);
  return true;
}

}  // namespace

int RunFastAgiServer(const ServerOptions& options,
                     std::shared_ptr<const Configuration> configuration) {
  Server server(options, std::move(configuration));
  return server.Run();
}

}  // namespace hollowmere
