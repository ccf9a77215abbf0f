// The listening sockets: those systemd passes (socket activation), else
// the addresses given, else 127.0.0.1:4573 and [::1]:4573, where a
// machine without IPv6 still serves on the first. Each connection is
// handed to `on_connection` on the loop the listener runs on. An accept
// that fails (out of descriptors, most likely) is logged once and tried
// again shortly, rather than spun on.
#ifndef HOLLOWMERE_LISTENER_H_
#define HOLLOWMERE_LISTENER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/server_options.h"

namespace hollowmere {

class Listener {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket)>;

  Listener(boost::asio::io_context& io, Handler on_connection);

  // Opens the sockets; false when the server can't serve (logged why).
  bool Listen(const std::vector<ListenAddress>& addresses);
  void Start();
  // Hands on the connections already waiting in the backlog, since the
  // host counts them as sessions under way, then stops listening, so that
  // a host with other servers moves on to them.
  void Close();

  // As the log names them.
  const std::vector<std::string>& addresses() const { return listening_; }

 private:
  bool TakeSystemdSockets(int count);
  bool Open(const ListenAddress& address, bool required);
  void Accept(boost::asio::ip::tcp::acceptor* acceptor);

  boost::asio::io_context& io_;
  Handler on_connection_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::string> listening_;
  bool closed_ = false;
  std::string last_accept_error_;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_LISTENER_H_
