/*
 * Drives a Watchdog against a datagram socket that plays the service manager, and checks that
 * pings come while its event loops turn and stop once one is stuck. Each test builds
 * ServiceManager first, so that its environment is in place when the Watchdog is built, then the
 * loops, then the watchdog. Destruction runs the other way, so the watchdog is gone before the
 * loops it was given pointers to.
 */
#include "ops/watchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <string>

namespace hollowmere {
namespace {

// The service manager's end of NOTIFY_SOCKET.
class ServiceManager {
 public:
  ServiceManager() {
    char dir[] = "/tmp/watchdog-test-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    setenv("WATCHDOG_USEC", "20000", 1);  // a check every 10 ms
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  }
  ~ServiceManager() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // The pings that arrive until none has for `quiet`.
  int PingsUntilQuiet(std::chrono::milliseconds quiet) {
    // `quiet` must be under a second, as tv_usec holds less than a million: 500 ms gives 500000.
    // recv then fails once that long passes with no datagram, which ends the count.
    timeval wait{.tv_sec = 0, .tv_usec = static_cast<suseconds_t>(quiet.count() * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int pings = 0;
    char message[256];
    for (ssize_t n; (n = recv(fd_, message, sizeof message, 0)) > 0;) {
      EXPECT_EQ(std::string(message, n), "WATCHDOG=1");
      ++pings;
    }
    return pings;
  }

  bool Ping(std::chrono::seconds within) {
    timeval wait{.tv_sec = within.count(), .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char message[256];
    ssize_t n = recv(fd_, message, sizeof message, 0);
    return n > 0 && std::string(message, n) == "WATCHDOG=1";
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

// The members' order matters: `io` and `work` exist before the thread starts run(), and `work`
// keeps run() from returning while nothing is queued.
struct Loop {
  Loop() : thread([this] { io.run(); }) {}
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread thread;
};

TEST(Watchdog, PingsOnlyWhileEveryLoopTurns) {
  ServiceManager manager;
  Loop first, second;
  Watchdog watchdog({&first.io, &second.io});
  ASSERT_TRUE(manager.Ping(std::chrono::seconds(10)));

  std::promise<void> entered, release;
  boost::asio::post(second.io, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  // Makes sure that the second loop is already blocked before silence is measured; the first one
  // still turns.
  entered.get_future().wait();
  // Heartbeats queued before the stall may still be answered; after them,
  // 50 checks find the loop stuck.
  manager.PingsUntilQuiet(std::chrono::milliseconds(50));
  EXPECT_EQ(manager.PingsUntilQuiet(std::chrono::milliseconds(500)), 0);

  release.set_value();
  EXPECT_TRUE(manager.Ping(std::chrono::seconds(10)));
}

TEST(Watchdog, SilentWhenSystemdAskedForNone) {
  ServiceManager manager;
  unsetenv("WATCHDOG_USEC");
  Loop loop;
  { Watchdog watchdog({&loop.io}); }
  // A datagram sent before the watchdog went away would still be in the socket's buffer and be
  // counted here.
  EXPECT_EQ(manager.PingsUntilQuiet(std::chrono::milliseconds(100)), 0);
}

}  // namespace
}  // namespace hollowmere
