/*
 * Connects SIGHUP, a reading thread and the main loop. The signal handler starts a thread that
 * loads the file, and the thread posts its result back to the loop, which either swaps the
 * configuration or logs the failure. The flags, the current configuration and the thread handle
 * are touched on the loop alone and need no lock. The two threads meet only in the shared Owner,
 * whose pointer the destructor clears under the mutex.
 */
#include "server/configuration_reload.h"

#include <signal.h>

#include <boost/asio/post.hpp>
#include <mutex>

#include "util/log.h"

namespace hollowmere {

// What the reading thread shares with the reload, which may be gone
// before a hung read ends.
struct ConfigurationReload::Owner {
  std::mutex mutex;
  ConfigurationReload* reload = nullptr;  // guarded by `mutex`
};

ConfigurationReload::ConfigurationReload(boost::asio::io_context& io, std::string path,
                                         std::shared_ptr<const Configuration> initial,
                                         bool outbox)
    : io_(io),
      path_(std::move(path)),
      outbox_(outbox),
      configuration_(std::move(initial)),
      signal_(io, SIGHUP),
      owner_(std::make_shared<Owner>()) {
  owner_->reload = this;
}

ConfigurationReload::~ConfigurationReload() {
  {
    // Waits out a thread that is just posting its result; one that takes the lock later finds
    // nullptr and drops what it read.
    std::lock_guard lock(owner_->mutex);
    owner_->reload = nullptr;
  }
  if (!reader_.joinable()) return;
  // The server must stop even while a file system hangs.
  if (reading_) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

void ConfigurationReload::AwaitReload() {
  signal_.async_wait([this](boost::system::error_code error, int) {
    if (error) return;
    Reload();
    AwaitReload();
  });
}

void ConfigurationReload::Reload() {
  if (path_.empty()) {
    Log({"SIGHUP: there is no configuration file to read again (no --config)"});
    return;
  }
  if (reading_) {
    // A flag, not a count: three SIGHUPs during one read lead to a single further read.
    again_ = true;
    Log({"SIGHUP: the configuration is still being read; it is read again once that ends"});
    return;
  }
  // Done with its read, it has at most its return left.
  if (reader_.joinable()) reader_.join();
  reading_ = true;
  // Copies of the path and the Owner pointer let a detached thread finish without touching a
  // member.
  reader_ = std::thread([owner = owner_, path = path_] {
    std::string error;
    std::shared_ptr<const Configuration> loaded = Configuration::Load(path, &error);
    std::lock_guard lock(owner->mutex);
    if (owner->reload == nullptr) return;
    ConfigurationReload* reload = owner->reload;
    boost::asio::post(reload->io_, [reload, loaded = std::move(loaded),
                                    error = std::move(error)]() mutable {
      reload->Loaded(std::move(loaded), std::move(error));
    });
  });
}

void ConfigurationReload::Loaded(std::shared_ptr<const Configuration> loaded,
                                 std::string error) {
  // Cleared first, or the Reload() below would take this read as still running.
  reading_ = false;
  if (loaded && !outbox_) {
    error = loaded->NeedsOutbox();
    if (!error.empty()) loaded = nullptr;
  }
  if (loaded) {
    configuration_ = std::move(loaded);
    Log({"configuration reloaded from", configuration_->path() + ":", "profiles",
         configuration_->Names()});
  } else {
    Log({"reloading the configuration failed; the one in force stays:", error});
  }
  if (again_) {
    again_ = false;
    Reload();
  }
}

}  // namespace hollowmere
