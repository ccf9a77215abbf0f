/*
 * Opens the server's listening sockets and keeps an accept pending on each. Listen fills
 * acceptors_ and the matching names in listening_; Start then begins one accept per socket, and
 * each completion hands its connection to the handler and starts the next. Close sets closed_,
 * which breaks that chain, and empties the backlog. Listen comes before Start, and the object must
 * outlive its pending handlers, which capture this.
 */
#include "server/listener.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "server/socket_address.h"
#include "util/log.h"

namespace hollowmere {
namespace {

using boost::asio::ip::tcp;

// A lasting failure costs about ten tries a second on each socket.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

Listener::Listener(boost::asio::io_context& io, Handler on_connection)
    : io_(io), on_connection_(std::move(on_connection)) {}

bool Listener::Listen(const std::vector<ListenAddress>& addresses) {
  // The argument 1 also removes systemd's variables from the environment, so that child processes
  // don't take the sockets for theirs. A negative result, an error, is treated like no sockets.
  if (int passed = sd_listen_fds(1); passed > 0) return TakeSystemdSockets(passed);
  if (!addresses.empty()) {
    for (const ListenAddress& address : addresses) {
      if (!Open(address, true)) return false;
    }
    return true;
  }
  for (const char* text : {"127.0.0.1:4573", "[::1]:4573"}) {
    ListenAddress address;
    ListenAddress::Parse(text, &address);
    // The result is ignored, since Open returns true for an optional address even when it fails;
    // the count of acceptors below decides.
    Open(address, false);
  }
  if (acceptors_.empty()) Log({"could not listen on any default address"});
  return !acceptors_.empty();
}

bool Listener::TakeSystemdSockets(int count) {
  // Passed descriptors are consecutive from 3: a count of 2 means 3 and 4.
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // AF_UNSPEC lets any family through, Unix sockets included, so the family is checked again
    // from the socket's own address.
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
      Log({"a socket passed by systemd is not a listening TCP socket:", std::to_string(fd)});
      return false;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    boost::system::error_code error;
    acceptor->assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, error);
    if (error) {
      Log({"could not take the socket passed by systemd:", error.message()});
      return false;
    }
    listening_.push_back(EndpointText(acceptor->local_endpoint(error)));
    acceptors_.push_back(std::move(acceptor));
  }
  return true;
}

// Once a step fails, error stays set and the later steps are skipped, so the log names the first
// failure.
bool Listener::Open(const ListenAddress& address, bool required) {
  auto acceptor = std::make_unique<tcp::acceptor>(io_);
  boost::system::error_code error;
  tcp::endpoint endpoint(AsioAddress(address.ip), address.port);
  acceptor->open(endpoint.protocol(), error);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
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

void Listener::Start() {
  for (auto& acceptor : acceptors_) Accept(acceptor.get());
}

void Listener::Accept(tcp::acceptor* acceptor) {
  acceptor->async_accept([this, acceptor](boost::system::error_code error, tcp::socket socket) {
    if (!error) {
      // Taken before Close() closed the listener, it is a session under
      // way like those still in the backlog.
      last_accept_error_.clear();
      on_connection_(std::move(socket));
      // Tested after the handler has run, so that a Close made meanwhile is respected.
      if (!closed_) Accept(acceptor);
      return;
    }
    if (closed_ || error == boost::asio::error::operation_aborted) return;
    // Only a change of message is logged, and a successful accept clears it, so a failure that
    // comes back later is logged again.
    if (error.message() != last_accept_error_) {
      last_accept_error_ = error.message();
      Log({"accepting a connection failed:", last_accept_error_});
    }
    // The handler holds the timer it waits on, which keeps it alive until it fires.
    auto retry = std::make_shared<boost::asio::steady_timer>(io_, kAcceptRetry);
    retry->async_wait([this, acceptor, retry](boost::system::error_code) {
      if (!closed_) Accept(acceptor);
    });
  });
}

void Listener::Close() {
  closed_ = true;
  for (auto& acceptor : acceptors_) {
    boost::system::error_code error;
    // Makes accept fail with would_block once the backlog is empty; otherwise the loop below would
    // block there.
    acceptor->non_blocking(true, error);
    for (;;) {
      tcp::socket socket(io_);
      acceptor->accept(socket, error);
      if (error) break;
      on_connection_(std::move(socket));
    }
    acceptor->close(error);
  }
}

}  // namespace hollowmere
