// fastagi_load: plays the AGI host's side of FastAGI against a server,
// many sessions at once, and reports what came of them (see kLoadUsage).
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "file_limit.h"
#include "host_port.h"
#include "load_options.h"
#include "load_plan.h"
#include "load_report.h"
#include "load_worker.h"

namespace asio = boost::asio;
using namespace hollowmere::bench;

namespace {

// User plus system time of the whole process, all threads together; main takes the difference of
// two readings.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Takes the first address found and leaves endpoint alone on failure. The resolve call blocks, so
// the context never has to run.
bool Resolve(const std::string& text, tcp::endpoint* endpoint) {
  HostPort where;
  if (!SplitHostPort(text, &where)) return false;
  asio::io_context context;
  boost::system::error_code error;
  auto results = tcp::resolver(context).resolve(where.host, where.port, error);
  if (error || results.empty()) return false;
  *endpoint = *results.begin();
  return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
  if (path == "-") return fwrite(text.data(), 1, text.size(), stdout) == text.size();
  FILE* file = fopen(path.c_str(), "w");
  if (!file) return false;
  // A short write must not skip fclose, so its outcome is kept and combined afterwards; buffered
  // bytes may also fail to reach the disk as late as the close.
  bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && ok;
}

// Runs the workers on threads of their own until they are done, or until
// SIGINT or SIGTERM stops them all.
void RunWorkers(std::deque<LoadWorker>& workers) {
  asio::io_context main;
  asio::signal_set signals(main, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    // Cancelling the wait, as the last worker to finish does, also lands here, with an error set.
    if (error) return;
    for (LoadWorker& worker : workers) worker.Stop();
  });
  // Changed on the main loop's thread alone, since the workers post their decrement there; hence
  // no lock or atomic.
  size_t running = workers.size();
  std::vector<std::thread> threads;
  for (LoadWorker& worker : workers) {
    threads.emplace_back([&main, &signals, &running, w = &worker] {
      w->Run();
      asio::post(main, [&] {
        // The pending signal wait is what keeps main.run() going; cancelling it lets run return.
        if (--running == 0) signals.cancel();
      });
    });
  }
  main.run();
  // After a signal the wait is used up, so run may return while workers are still winding down.
  // The joins then do the waiting, and they must come before the locals the threads refer to are
  // destroyed.
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  LoadOptions options;
  std::string problem = ParseLoadOptions(argc, argv, &options);
  if (options.help) {
    fputs(kLoadUsage, stdout);
    return 0;
  }
  if (!problem.empty()) {
    fprintf(stderr, "fastagi_load: %s\n%s", problem.c_str(), kLoadUsage);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rlim_t files = RaiseFileLimit();
  if (files < options.concurrency + 64) {
    fprintf(stderr, "fastagi_load: %zu sessions at once need more than the %llu open files allowed\n",
            options.concurrency, (unsigned long long)files);
    return 1;
  }
  tcp::endpoint server;
  if (!Resolve(options.connect, &server)) {
    fprintf(stderr, "fastagi_load: cannot resolve %s\n", options.connect.c_str());
    return 1;
  }
  std::optional<tcp::endpoint> foreign;
  if (!options.foreign_source.empty()) {
    boost::system::error_code error;
    auto address = asio::ip::make_address(options.foreign_source, error);
    if (error) {
      fprintf(stderr, "fastagi_load: bad --foreign-source %s\n", options.foreign_source.c_str());
      return 2;
    }
    foreign = tcp::endpoint(address, 0);
  }
  FILE* log = nullptr;
  if (!options.log_path.empty() && !(log = fopen(options.log_path.c_str(), "w"))) {
    perror(options.log_path.c_str());
    return 1;
  }

  double cpu_before = CpuSeconds();
  LoadPlan plan(options, server, foreign, log);
  // Fewer loops than sessions at once would leave some loops idle.
  size_t loops = std::min<size_t>(options.threads, options.concurrency);
  std::deque<LoadWorker> workers;
  for (size_t i = 0; i < loops; ++i) {
    size_t slots = options.concurrency / loops + (i < options.concurrency % loops ? 1 : 0);
    workers.emplace_back(&plan, slots, options.rate / loops);
  }
  RunWorkers(workers);

  RunFacts facts;
  facts.wall_seconds = std::chrono::duration<double>(Clock::now() - plan.start()).count();
  facts.cpu_seconds = CpuSeconds() - cpu_before;
  facts.threads = loops;
  facts.concurrency = options.concurrency;
  facts.rate = options.rate;
  facts.pbxs = options.pbxs;
  LoadTally tally;
  for (const LoadWorker& worker : workers) tally.Merge(worker.tally());
  if (log && fclose(log) != 0) perror(options.log_path.c_str());

  std::string text = ReportText(tally, facts);
  fputs(text.c_str(), options.json_path == "-" ? stderr : stdout);
  if (!options.json_path.empty() && !WriteFile(options.json_path, ReportJson(tally, facts))) {
    perror(options.json_path.c_str());
    return 1;
  }
  return 0;
}
