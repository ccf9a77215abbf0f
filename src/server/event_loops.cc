#include "server/event_loops.h"

#include <boost/asio/post.hpp>
#include <future>

namespace hollowmere {

using boost::asio::ip::tcp;

EventLoops::EventLoops(unsigned threads, const ProxySettings& proxies, size_t max_sessions,
                       std::chrono::milliseconds reply_limit,
                       std::function<void()> session_ended) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    // A busy session uses one connection, so the loops between them keep
    // no more than the sessions could use at once.
    auto loop = std::make_unique<EventLoop>(proxies, std::max<size_t>(1, max_sessions / threads),
                                            reply_limit);
    loop->services.session_ended = [session_ended, loop = loop.get()] {
      --loop->sessions;
      session_ended();
    };
    loops_.push_back(std::move(loop));
  }
}

EventLoop* EventLoops::NextLoop() {
  // The least busy loop, the main one first among equals: a session
  // handed to another thread waits for that thread to wake, which is much
  // of what a single message costs when the server is quiet.
  EventLoop* chosen = &main();
  for (auto& loop : loops_) {
    if (loop->sessions < chosen->sessions) chosen = loop.get();
  }
  return chosen;
}

void EventLoops::StartSession(tcp::socket socket, std::string peer,
                              std::shared_ptr<const Configuration> profiles) {
  EventLoop* loop = NextLoop();
  ++loop->sessions;
  if (loop == &main()) {
    std::make_shared<FastAgiSession>(std::move(socket), std::move(peer), loop->services,
                                     std::move(profiles))
        ->Start();
    return;
  }
  // The socket moves to the loop that will run its session.
  boost::system::error_code error;
  const auto protocol = socket.local_endpoint(error).protocol();
  tcp::socket moved(loop->io, protocol, socket.release(error));
  boost::asio::post(loop->io, [socket = std::move(moved), peer = std::move(peer), loop,
                               profiles = std::move(profiles)]() mutable {
    std::make_shared<FastAgiSession>(std::move(socket), std::move(peer), loop->services,
                                     std::move(profiles))
        ->Start();
  });
}

void EventLoops::StartThreads() {
  for (size_t i = 1; i < loops_.size(); ++i) {
    EventLoop* loop = loops_[i].get();
    loop->thread = std::thread([loop] { loop->io.run(); });
  }
}

void EventLoops::JoinThreads() {
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

void EventLoops::Stop() {
  for (auto& loop : loops_) loop->io.stop();
}

void EventLoops::LogCut() {
  std::vector<std::future<void>> logged;
  for (auto& loop : loops_) {
    if (loop.get() == &main()) continue;
    auto done = std::make_shared<std::promise<void>>();
    logged.push_back(done->get_future());
    boost::asio::post(loop->io, [loop = loop.get(), done] {
      for (FastAgiSession* session : loop->services.live) session->LogCut();
      done->set_value();
    });
  }
  for (FastAgiSession* session : main().services.live) session->LogCut();
  for (auto& future : logged) future.wait();
}

}  // namespace hollowmere
