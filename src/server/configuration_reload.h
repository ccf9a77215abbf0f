// The configuration in force, and SIGHUP's reading of it again. The file
// and its tokens are read on a thread of the reload's own, so that a file
// system that hangs (a network path, say) holds back the reload alone,
// never a loop that serves sessions. The main loop then puts a good
// configuration in force for the sessions that start after it, or logs
// why a bad one is not and keeps the one in force. A SIGHUP that comes
// while a read is under way is logged, and the file is read once more
// when that read ends.
//
// All calls come from the main loop, `io`.
#ifndef HOLLOWMERE_CONFIGURATION_RELOAD_H_
#define HOLLOWMERE_CONFIGURATION_RELOAD_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <string>
#include <thread>

#include "server/configuration.h"

namespace hollowmere {

class ConfigurationReload {
 public:
  // `path` empty: there is no file, and SIGHUP is only logged.
  // `initial`: the configuration read at the start, or nullptr.
  // `outbox`: the server keeps one; without it, a configuration that
  // needs one is refused as a bad one.
  ConfigurationReload(boost::asio::io_context& io, std::string path,
                      std::shared_ptr<const Configuration> initial, bool outbox);
  // A read that still hangs is left to its thread, which drops what it
  // reads.
  ~ConfigurationReload();

  void AwaitReload();
  const std::shared_ptr<const Configuration>& current() const { return configuration_; }

 private:
  struct Owner;

  void Reload();
  void Loaded(std::shared_ptr<const Configuration> loaded, std::string error);

  boost::asio::io_context& io_;
  const std::string path_;
  const bool outbox_;
  std::shared_ptr<const Configuration> configuration_;
  boost::asio::signal_set signal_;
  std::shared_ptr<Owner> owner_;
  std::thread reader_;
  bool reading_ = false;
  bool again_ = false;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_CONFIGURATION_RELOAD_H_
