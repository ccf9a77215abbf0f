// fastagi_standin: a FastAGI server that answers at once, so that the load
// generator's own ceiling can be measured.
//
//   fastagi_standin [--listen ADDR:PORT] [--threads T]
//
// For each connection it reads the block up to the empty line after the
// tenth argument's line, sets CHANNEL_RESULT and RESULT as the script does
// on success, reading the reply to each, and closes. It prints
// "listening on ADDR:PORT" once it listens (port 0 picks one), and runs
// until SIGINT or SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agi/agi_link.h"
#include "file_limit.h"
#include "host_port.h"
#include "util/line_buffer.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const std::string kSetResult = hollowmere::SetVariableCommand("CHANNEL_RESULT", "SUCCESS");
const std::string kSetBody =
    hollowmere::SetVariableCommand("RESULT", R"({"status":"queued","id":1})");

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket)
      : socket_(std::move(socket)), replies_(hollowmere::AgiEnvironment::Framing::kNetwork) {}

  void Read() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const error_code& error, size_t n) {
                              if (error) return;  // gone: nothing to answer
                              self->input_.Append(std::string_view(self->buffer_.data(), n));
                              self->Take();
                            });
  }

 private:
  // Goes through what has arrived: the block, then the replies.
  void Take() {
    while (!block_read_) {
      std::string_view line;
      auto status = input_.Next(&line);
      if (status == hollowmere::LineBuffer::Status::kNeedMore) return Read();
      if (status != hollowmere::LineBuffer::Status::kLine) return;  // too long: close
      if (line.starts_with("agi_arg_10: ")) tenth_ = true;
      block_read_ = tenth_ && line.empty();
      if (block_read_) return Write(kSetResult);
    }
    auto status = replies_.Take(&input_);
    if (status == hollowmere::ReplyReader::Status::kNeedMore) return Read();
    if (status != hollowmere::ReplyReader::Status::kReply || ++replies_read_ == 2) return;
    Write(kSetBody);
  }

  void Write(const std::string& command) {
    asio::async_write(socket_, asio::buffer(command),
                      [self = shared_from_this()](const error_code& error, size_t) {
                        if (!error) self->Take();
                      });
  }

  tcp::socket socket_;
  std::array<char, 4096> buffer_;
  hollowmere::LineBuffer input_;
  hollowmere::ReplyReader replies_;
  bool tenth_ = false;
  bool block_read_ = false;
  int replies_read_ = 0;
};

void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](const error_code& error, tcp::socket socket) {
    if (!error) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Connection>(std::move(socket))->Read();
    }
    if (error != asio::error::operation_aborted) Accept(acceptor);
  });
}

// One loop per thread, each with its own listening socket on the same
// port; the kernel spreads the connections over them.
struct Loop {
  asio::io_context context{1};
  tcp::acceptor acceptor{context};

  bool Listen(const tcp::endpoint& endpoint, error_code& error) {
    acceptor.open(endpoint.protocol(), error);
    if (error) return false;
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    int one = 1;
    setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    return !error;
  }
};

// The address to listen on and the number of loops; false on a bad
// command line.
bool ParseArguments(int argc, char** argv, tcp::endpoint* endpoint, unsigned* threads) {
  std::string listen = "127.0.0.1:4573";
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") {
      listen = value;
    } else if (flag != "--threads" ||
               std::from_chars(value.data(), value.data() + value.size(), *threads).ec !=
                   std::errc() ||
               *threads == 0) {
      return false;
    }
  }
  hollowmere::bench::HostPort where;
  unsigned short port = 0;
  error_code error;
  if (!hollowmere::bench::SplitHostPort(listen, &where) ||
      std::from_chars(where.port.data(), where.port.data() + where.port.size(), port).ec !=
          std::errc()) {
    return false;
  }
  *endpoint = tcp::endpoint(asio::ip::make_address(where.host, error), port);
  return !error;
}

std::string Shown(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

}  // namespace

int main(int argc, char** argv) {
  tcp::endpoint endpoint;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (!ParseArguments(argc, argv, &endpoint, &threads)) {
    fprintf(stderr, "usage: fastagi_standin [--listen ADDR:PORT] [--threads T]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  hollowmere::bench::RaiseFileLimit();
  std::deque<Loop> loops(threads);
  for (Loop& loop : loops) {
    error_code error;
    if (!loop.Listen(endpoint, error)) {
      fprintf(stderr, "fastagi_standin: cannot listen on %s: %s\n", Shown(endpoint).c_str(),
              error.message().c_str());
      return 1;
    }
    endpoint = loop.acceptor.local_endpoint();  // the port picked, for the others
    Accept(loop.acceptor);
  }
  printf("listening on %s\n", Shown(endpoint).c_str());
  fflush(stdout);

  asio::signal_set signals(loops.front().context, SIGINT, SIGTERM);
  signals.async_wait([&](const error_code&, int) {
    for (Loop& loop : loops) loop.context.stop();
  });
  std::vector<std::thread> running;
  for (size_t i = 1; i < loops.size(); ++i) {
    running.emplace_back([&loop = loops[i]] { loop.context.run(); });
  }
  loops.front().context.run();
  for (std::thread& thread : running) thread.join();
  return 0;
}
