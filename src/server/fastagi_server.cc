#include "server/fastagi_server.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/async_http.h"
#include "util/command_help.h"
#include "server/fastagi_session.h"
#include "http/http_transfer.h"
#include "ops/journal.h"
#include "util/log.h"
#include "ops/metrics.h"
#include "ops/metrics_endpoint.h"
#include "outbox/outbox.h"
#include "outbox/redelivery.h"
#include "http/proxy_choice.h"
#include "ops/watchdog.h"

namespace hollowmere {
namespace {

using boost::asio::ip::tcp;

// Descriptors kept back from sessions for listening sockets, the log and
// libcurl's name resolution.
constexpr size_t kReservedDescriptors = 64;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kTrimInterval = std::chrono::seconds(5);

struct EventLoop {
  EventLoop(const ProxySettings& proxies, size_t connections,
            std::chrono::milliseconds reply_limit)
      : http(io, connections, reply_limit, &metrics), services(http, proxies, {}) {
    services.metrics = &metrics;
  }

  LoopMetrics metrics;
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  AsyncHttp http;
  SessionServices services;
  std::atomic<size_t> sessions{0};  // under way on this loop
  std::thread thread;
};

// A session holds its AGI socket and at most one connection of its own to
// the web application at a time.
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

std::string Text(const tcp::endpoint& endpoint) {
  ListenAddress address;
  IpAddress::Parse(endpoint.address().to_string(), &address.ip);
  address.port = endpoint.port();
  return address.ToString();
}

boost::asio::ip::address AsioAddress(const IpAddress& ip) {
  if (ip.v4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy_n(ip.bytes, bytes.size(), bytes.begin());
    return boost::asio::ip::address_v4(bytes);
  }
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy_n(ip.bytes, bytes.size(), bytes.begin());
  return boost::asio::ip::address_v6(bytes);
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.append(separator);
    out.append(item);
  }
  return out;
}

// The outbox's entries by state, read by its writer between commits; none
// when that takes too long (the scrape goes on without them).
std::optional<OutboxCounts> CountEntries(Outbox& outbox) {
  auto counted = std::make_shared<std::promise<std::optional<OutboxCounts>>>();
  std::future<std::optional<OutboxCounts>> result = counted->get_future();
  auto counts = std::make_shared<OutboxCounts>();
  outbox.writer().Post(
      [counts](OutboxStore& store) {
        std::string error;
        *counts = store.CountByState(&error);
        return error;
      },
      [counted, counts](const std::string& error) {
        counted->set_value(error.empty() ? std::optional(*counts) : std::nullopt);
      });
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

class Server {
 public:
  Server(const ServerOptions& options, std::shared_ptr<const Configuration> configuration);
  int Run();

 private:
  bool Listen();
  bool TakeSystemdSockets(int count);
  bool Open(const ListenAddress& address, bool required);
  void Accept(tcp::acceptor* acceptor);
  void Admit(tcp::socket socket);
  void Refuse(tcp::socket* socket, const std::string& peer, std::string_view why, bool say_failure);
  bool Allowed(const IpAddress& ip) const;
  EventLoop* NextLoop();
  void AwaitReload();
  void Reload();
  void Stop();
  void Cut();
  void SessionEnded();
  void GiveBackMemory();
  void Finish();
  bool ServeMetrics();
  bool OpenOutbox();

  ServerOptions options_;
  // Read and replaced on the main loop only, where sessions are admitted.
  std::shared_ptr<const Configuration> configuration_;
  const ProxySettings proxies_ = ProxySettings::FromEnvironment();
  size_t max_sessions_ = 0;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  EventLoop* main_ = nullptr;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::string> listening_;
  std::unique_ptr<boost::asio::signal_set> signals_;
  std::unique_ptr<boost::asio::signal_set> reload_signal_;
  std::unique_ptr<boost::asio::steady_timer> drain_timer_;
  std::atomic<size_t> active_{0};
  std::atomic<bool> stopping_{false};
  bool finished_ = false;
  size_t served_ = 0;
  std::string last_accept_error_;
  std::chrono::steady_clock::time_point last_trim_{};
  std::unique_ptr<MetricsEndpoint> metrics_;
  std::unique_ptr<Redelivery> redelivery_;
  // After the loops and the redelivery, so that it goes first: it
  // finishes its commits, and what they post lands on loops that are
  // stopped but still there, never on a redelivery that is gone.
  std::unique_ptr<Outbox> outbox_;
};

Server::Server(const ServerOptions& options, std::shared_ptr<const Configuration> configuration)
    : options_(options), configuration_(std::move(configuration)) {
  if (options_.allow.empty()) {
    for (const char* block : {"127.0.0.0/8", "::1/128"}) {
      AddressBlock loopback;
      AddressBlock::Parse(block, &loopback);
      options_.allow.push_back(loopback);
    }
  }
  const size_t descriptors = RaiseDescriptorLimit();
  max_sessions_ = options_.max_sessions != 0
                      ? options_.max_sessions
                      : std::max<size_t>(1, (descriptors - std::min(descriptors, kReservedDescriptors)) / 2);
  unsigned threads = options_.threads != 0 ? options_.threads
                                           : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    // A busy session uses one connection, so the loops between them keep
    // no more than the sessions could use at once.
    auto loop = std::make_unique<EventLoop>(proxies_, std::max<size_t>(1, max_sessions_ / threads),
                                            options_.reply_timeout);
    loop->services.session_ended = [this, loop = loop.get()] {
      --loop->sessions;
      SessionEnded();
    };
    loops_.push_back(std::move(loop));
  }
  main_ = loops_.front().get();
}

int Server::Run() {
  if (StandardErrorIsJournal()) SetLogSink(SendToJournal);
  StartHttpClient();
  // Before anything is said or opened: a stop that comes early is a stop.
  signals_ = std::make_unique<boost::asio::signal_set>(main_->io, SIGTERM, SIGINT);
  reload_signal_ = std::make_unique<boost::asio::signal_set>(main_->io, SIGHUP);
  if (!OpenOutbox() || !Listen() || !ServeMetrics()) return 1;
  std::vector<std::string> allowed;
  for (const AddressBlock& block : options_.allow) allowed.push_back(block.ToString());
  Log({"hollowmere_fastagi", Version(), "listening on", Join(listening_, ", ") + ";",
       "allowing", Join(allowed, ", ") + ";", "at most", std::to_string(max_sessions_),
       "sessions; drain timeout", std::to_string(options_.drain_timeout.count()), "s;",
       std::to_string(loops_.size()), "event loops;",
       (configuration_ ? "profiles from " + configuration_->path() + ": " + configuration_->Names()
                       : std::string("no configuration file")) +
           (outbox_ ? "; outbox in " + options_.outbox.dir : "")});

  AwaitReload();
  signals_->async_wait([this](boost::system::error_code error, int) {
    if (!error) Stop();
  });
  for (auto& acceptor : acceptors_) Accept(acceptor.get());
  for (size_t i = 1; i < loops_.size(); ++i) {
    EventLoop* loop = loops_[i].get();
    loop->thread = std::thread([loop] { loop->io.run(); });
  }
  if (redelivery_) redelivery_->Start();
  sd_notifyf(0, "READY=1\nSTATUS=Serving on %s", Join(listening_, ", ").c_str());
  std::vector<boost::asio::io_context*> watched;
  for (auto& loop : loops_) watched.push_back(&loop->io);
  auto watchdog = std::make_unique<Watchdog>(std::move(watched));
  main_->io.run();
  watchdog.reset();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // A scrape reads the outbox: the endpoint goes before it.
  metrics_.reset();
  outbox_.reset();
  return 0;
}

bool Server::Listen() {
  if (int passed = sd_listen_fds(1); passed > 0) return TakeSystemdSockets(passed);
  if (!options_.listen.empty()) {
    for (const ListenAddress& address : options_.listen) {
      if (!Open(address, true)) return false;
    }
    return true;
  }
  // The defaults: a machine without IPv6 still serves on 127.0.0.1.
  for (const char* text : {"127.0.0.1:4573", "[::1]:4573"}) {
    ListenAddress address;
    ListenAddress::Parse(text, &address);
    Open(address, false);
  }
  if (acceptors_.empty()) Log({"could not listen on any default address"});
  return !acceptors_.empty();
}

bool Server::TakeSystemdSockets(int count) {
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
      Log({"a socket passed by systemd is not a listening TCP socket:", std::to_string(fd)});
      return false;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(main_->io);
    boost::system::error_code error;
    acceptor->assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, error);
    if (error) {
      Log({"could not take the socket passed by systemd:", error.message()});
      return false;
    }
    listening_.push_back(Text(acceptor->local_endpoint(error)));
    acceptors_.push_back(std::move(acceptor));
  }
  return true;
}

bool Server::Open(const ListenAddress& address, bool required) {
  auto acceptor = std::make_unique<tcp::acceptor>(main_->io);
  boost::system::error_code error;
  tcp::endpoint endpoint(AsioAddress(address.ip), address.port);
  acceptor->open(endpoint.protocol(), error);
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  // [::] must not take 0.0.0.0's place: each address is listed on its own.
  if (!error && !address.ip.v4) acceptor->set_option(boost::asio::ip::v6_only(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) {
    Log({"could not listen on", address.ToString() + ":", error.message()});
    return !required;
  }
  listening_.push_back(address.ToString());
  acceptors_.push_back(std::move(acceptor));
  return true;
}

EventLoop* Server::NextLoop() {
  // The least busy loop, the accepting one first among equals: a session
  // handed to another thread waits for that thread to wake, which is much
  // of what a single message costs when the server is quiet.
  EventLoop* chosen = main_;
  for (auto& loop : loops_) {
    if (loop->sessions < chosen->sessions) chosen = loop.get();
  }
  return chosen;
}

void Server::Accept(tcp::acceptor* acceptor) {
  acceptor->async_accept([this, acceptor](boost::system::error_code error, tcp::socket socket) {
    if (!error) {
      // Taken before the stop closed the listener, it is a session under
      // way like those still in the backlog.
      last_accept_error_.clear();
      Admit(std::move(socket));
      if (!stopping_) Accept(acceptor);
      return;
    }
    if (stopping_ || error == boost::asio::error::operation_aborted) return;
    // Out of descriptors, most likely: try again soon rather than spin.
    if (error.message() != last_accept_error_) {
      last_accept_error_ = error.message();
      Log({"accepting a connection failed:", last_accept_error_});
    }
    auto retry = std::make_shared<boost::asio::steady_timer>(main_->io, kAcceptRetry);
    retry->async_wait([this, acceptor, retry](boost::system::error_code) {
      if (!stopping_) Accept(acceptor);
    });
  });
}

bool Server::Allowed(const IpAddress& ip) const {
  for (const AddressBlock& block : options_.allow) {
    if (block.Contains(ip)) return true;
  }
  return false;
}

void Server::Admit(tcp::socket socket) {
  boost::system::error_code error;
  tcp::endpoint endpoint = socket.remote_endpoint(error);
  if (error) return;  // gone already
  std::string peer = Text(endpoint);
  IpAddress ip;
  if (!IpAddress::Parse(endpoint.address().to_string(), &ip) || !Allowed(ip)) {
    main_->metrics.Ended(SessionOutcome::kRefusedAllowList);
    Refuse(&socket, peer, "not in the allow list", false);
    return;
  }
  if (active_ >= max_sessions_) {
    main_->metrics.Ended(SessionOutcome::kRefusedSessionLimit);
    Refuse(&socket, peer, std::to_string(max_sessions_) + " sessions are under way already", true);
    return;
  }
  ++active_;
  ++served_;
  EventLoop* loop = NextLoop();
  ++loop->sessions;
  // The session keeps the profiles in force as it starts, whatever a
  // reload does meanwhile.
  if (loop == main_) {
    std::make_shared<FastAgiSession>(std::move(socket), std::move(peer), loop->services,
                                     configuration_)
        ->Start();
    return;
  }
  // The socket moves to the loop that will run its session.
  tcp::socket moved(loop->io, endpoint.protocol(), socket.release(error));
  boost::asio::post(loop->io, [socket = std::move(moved), peer, loop,
                               profiles = configuration_]() mutable {
    std::make_shared<FastAgiSession>(std::move(socket), std::move(peer), loop->services,
                                     std::move(profiles))
        ->Start();
  });
}

void Server::Refuse(tcp::socket* socket, const std::string& peer, std::string_view why,
                    bool say_failure) {
  if (say_failure) {
    // The host's sign that the script could not run: the AGI step fails
    // at once instead of waiting in a queue.
    boost::system::error_code ignored;
    socket->non_blocking(true, ignored);
    socket->write_some(boost::asio::buffer("failure\n", 8), ignored);
  }
  CloseQuietly(socket);
  Log({"refused a connection from", peer + ":", why});
}

void Server::AwaitReload() {
  reload_signal_->async_wait([this](boost::system::error_code error, int) {
    if (error) return;
    Reload();
    AwaitReload();
  });
}

void Server::Reload() {
  if (options_.config.empty()) {
    Log({"SIGHUP: there is no configuration file to read again (no --config)"});
    return;
  }
  std::string error;
  auto loaded = Configuration::Load(options_.config, &error);
  if (!loaded) {
    Log({"reloading the configuration failed; the one in force stays:", error});
    return;
  }
  configuration_ = std::move(loaded);
  Log({"configuration reloaded from", configuration_->path() + ":", "profiles",
       configuration_->Names()});
}

void Server::Stop() {
  if (stopping_) return;
  stopping_ = true;
  sd_notify(0, "STOPPING=1");
  if (redelivery_) redelivery_->Stop();
  // Connections already waiting in the backlog were made: the host counts
  // them as sessions under way, so they are served, not dropped.
  for (auto& acceptor : acceptors_) {
    boost::system::error_code error;
    acceptor->non_blocking(true, error);
    for (;;) {
      tcp::socket socket(main_->io);
      acceptor->accept(socket, error);
      if (error) break;
      Admit(std::move(socket));
    }
    acceptor->close(error);
  }
  Log({"stopping: no longer listening;", std::to_string(active_.load()),
       "sessions under way, given at most", std::to_string(options_.drain_timeout.count()),
       "s to finish"});
  signals_->async_wait([this](boost::system::error_code error, int) {
    if (!error) Cut();
  });
  drain_timer_ = std::make_unique<boost::asio::steady_timer>(main_->io, options_.drain_timeout);
  drain_timer_->async_wait([this](boost::system::error_code error) {
    if (!error) Cut();
  });
  if (active_ == 0) Finish();
}

void Server::SessionEnded() {
  if (--active_ != 0) return;
  boost::asio::post(main_->io, [this] {
    if (active_ != 0) return;
    if (stopping_) {
      Finish();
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

void Server::Cut() {
  if (finished_) return;
  std::vector<std::future<void>> logged;
  for (auto& loop : loops_) {
    if (loop.get() == main_) continue;
    auto done = std::make_shared<std::promise<void>>();
    logged.push_back(done->get_future());
    boost::asio::post(loop->io, [loop = loop.get(), done] {
      for (FastAgiSession* session : loop->services.live) session->LogCut();
      done->set_value();
    });
  }
  for (FastAgiSession* session : main_->services.live) session->LogCut();
  for (auto& future : logged) future.wait();
  Finish();
}

void Server::Finish() {
  if (finished_) return;
  finished_ = true;
  Log({"stopped after", std::to_string(served_), "sessions;",
       std::to_string(active_.load()), "cut short"});
  for (auto& loop : loops_) loop->io.stop();
}

bool Server::ServeMetrics() {
  if (options_.metrics.port == 0) return true;
  std::vector<const LoopMetrics*> counts;
  for (auto& loop : loops_) counts.push_back(&loop->metrics);
  std::string error;
  metrics_ = MetricsEndpoint::Start(
      tcp::endpoint(AsioAddress(options_.metrics.ip), options_.metrics.port),
      [counts, outbox = outbox_.get()] {
        std::optional<OutboxCounts> entries;
        if (outbox) entries = CountEntries(*outbox);
        return RenderMetrics(counts, ReadProcessStats(), Version(), entries ? &*entries : nullptr);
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
  for (auto& loop : loops_) loop->services.outbox = outbox_.get();
  redelivery_ = std::make_unique<Redelivery>(main_->io, main_->http, proxies_, *outbox_,
                                             [this] { return configuration_; }, &main_->metrics);
  return true;
}

}  // namespace

int RunFastAgiServer(const ServerOptions& options,
                     std::shared_ptr<const Configuration> configuration) {
  Server server(options, std::move(configuration));
  return server.Run();
}

}  // namespace hollowmere
