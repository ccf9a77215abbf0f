/*
 * Serves the metrics page over HTTP from one thread that runs a private io_context. The acceptor
 * makes a Client for each connection, which then alternates between reading a request and writing
 * its answer until an error, a request without keep-alive or its eviction. A pending operation's
 * handler keeps its client alive, while the shared list holds bare pointers in order of waiting.
 * Handlers all run on that one thread, so the list and the clients need no lock.
 */
#include "ops/metrics_endpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <optional>
#include <thread>

namespace hollowmere {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

constexpr size_t kHeadLimit = 8192;

// The path is checked before the method: POST to another path gets 404, POST to /metrics 405. The
// target is compared whole, so "/metrics?x=1" is not found either. `render` runs only for a
// request that gets 200.
http::response<http::string_body> Answer(const http::request<http::empty_body>& request,
                                         const std::function<std::string()>& render) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  if (request.target() != "/metrics") {
    response.result(http::status::not_found);
    response.body() = "Not found: the metrics are at /metrics\n";
  } else if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET");
    response.body() = "Method not allowed: GET only\n";
  } else {
    response.result(http::status::ok);
    response.body() = render();
  }
  response.set(http::field::content_type, response.result() == http::status::ok
                                              ? "text/plain; version=0.0.4; charset=utf-8"
                                              : "text/plain; charset=utf-8");
  // Sets Content-Length from the body, so it must follow the last change to it; a keep-alive
  // client needs the length to find the end of the answer.
  response.prepare_payload();
  return response;
}

class Client;
// The clients served, the one that has waited longest for its next
// request first.
using Clients = std::list<Client*>;

// Must be owned by a shared_ptr before Read is called, since the handlers take shared_from_this.
// When the last handler lets go, the destructor takes the client off the list.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(tcp::socket socket, const std::function<std::string()>& render, Clients* clients)
      : stream_(std::move(socket)),
        render_(render),
        clients_(clients),
        place_(clients->insert(clients->end(), this)) {}
  ~Client() { Leave(); }

  void Read() {
    // Moves this client to the back, as its wait begins anew. Splicing keeps `place_` valid.
    // `clients_` must not be null here, so Read may not follow Leave.
    clients_->splice(clients_->end(), *clients_, place_);
    // A Beast parser reads one message only, so each request gets a new one; `buffer_` stays, as
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(0);
    // Writing the answer sets no deadline of its own and so shares this one.
    stream_.expires_after(MetricsEndpoint::kRequestTime);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, size_t) {
                       if (!error) self->Reply();
                     });
  }

  // Makes room for a newcomer: the socket is closed at once, and what was
  // under way on it ends with an error.
  void Evict() {
    // Comes off the list at once, not when the aborted handler runs, so the caller sees the room
    // immediately.
    Leave();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void Leave() {
    if (clients_ == nullptr) return;
    clients_->erase(place_);
    clients_ = nullptr;
  }

  void Reply() {
    // Kept in a member because async_write only refers to the message, which must live until the
    // write ends.
    response_ = Answer(parser_->get(), render_);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code error, size_t) {
                        // An eviction can fall between the end of the write and this handler; the
                        // null `clients_` then stops it from calling Read.
                        if (error || !self->response_.keep_alive() || !self->clients_) {
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, error);
                          return;
                        }
                        self->Read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kHeadLimit};
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
  const std::function<std::string()>& render_;
  Clients* clients_;  // none once evicted
  Clients::iterator place_;
};

}  // namespace

struct MetricsEndpoint::State {
  // Clients left in the io_context go with it, and take themselves out.
  std::function<std::string()> render;
  // Must stay declared before `io`: members are destroyed in reverse order, and clients freed with
  // `io` still erase themselves from this list.
  Clients clients;
  boost::asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Idle keep-alive clients must never lock out a scrape: at the limit, a
  // new connection takes the place of the one that has waited longest.
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error == boost::asio::error::operation_aborted) return;
      if (!error) {
        // With 16 clients the first is evicted, leaving 15, and the newcomer makes 16 again.
        if (clients.size() >= kMaxClients) clients.front()->Evict();
        std::make_shared<Client>(std::move(socket), render, &clients)->Read();
      }
      Accept();
    });
  }
};

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const tcp::endpoint& endpoint,
                                                        std::function<std::string()> render,
                                                        std::string* error) {
  auto state = std::make_unique<State>();
  state->render = std::move(render);
  boost::system::error_code failure;
  state->acceptor.open(endpoint.protocol(), failure);
  if (!failure) state->acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
  // Keeps an IPv6 listener from taking IPv4 connections as well.
  if (!failure && endpoint.address().is_v6()) state->acceptor.set_option(boost::asio::ip::v6_only(true), failure);
  if (!failure) state->acceptor.bind(endpoint, failure);
  if (!failure) state->acceptor.listen(boost::asio::socket_base::max_listen_connections, failure);
  if (failure) {
    *error = failure.message();
    return nullptr;
  }
  // Queued before the thread starts, because run() returns at once when there is no work.
  state->Accept();
  State* running = state.get();
  state->thread = std::thread([running] { running->io.run(); });
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(state)));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}

MetricsEndpoint::~MetricsEndpoint() {
  // An accept is always pending, so run() would not return by itself. Only after the join may the
  // state be destroyed.
  state_->io.stop();
  state_->thread.join();
}

}  // namespace hollowmere
