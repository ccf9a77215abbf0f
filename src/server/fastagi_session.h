// One FastAGI connection: the dialplan script run over a socket from an
// event loop, with its submission carried by the loop's AsyncHttp.
//
// A session does one thing at a time, as the script says: wait for input
// (with the script's deadline), write a line, or submit: send the message
// and wait for the web application, or, answering once kept, commit it to
// the outbox and leave the sending to the redelivery. A HANGUP from the
// host never cuts a submission under way; the result is still written.
#ifndef HOLLOWMERE_FASTAGI_SESSION_H_
#define HOLLOWMERE_FASTAGI_SESSION_H_

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "http/async_http.h"
#include "agi/hollowmere_agi.h"
#include "http/message_gateway.h"
#include "ops/metrics.h"
#include "outbox/outbox.h"
#include "http/proxy_choice.h"

namespace hollowmere {

class FastAgiSession;

// Closes a connection to the host. Input it sent and nobody read would
// make the close a reset, which can cost the host the last line written
// to it (a "failure", say), so what has arrived (up to 64 KiB) is read and
// dropped first.
void CloseQuietly(boost::asio::ip::tcp::socket* socket);

// What the sessions of one event loop share.
struct SessionServices {
  SessionServices(AsyncHttp& http_client, const ProxySettings& proxy_settings,
                  std::function<void()> ended)
      : http(http_client), proxies(proxy_settings), session_ended(std::move(ended)) {}

  AsyncHttp& http;
  const ProxySettings& proxies;
  // Runs on the loop once for every session that has ended.
  std::function<void()> session_ended;
  // This loop's counts; set before the first session starts.
  LoopMetrics* metrics = nullptr;
  // Where messages the web application can't take now are kept; nullptr
  // without --outbox.
  Outbox* outbox = nullptr;
  // When a ten-argument session's dialplan hears its answer (a profile's
  // session: as its profile says); kWhenKept only with an outbox.
  Answer answer = Answer::kWhenDelivered;
  // Sessions under way, for the log when they have to be cut short.
  std::unordered_set<FastAgiSession*> live;
  // Input is read only once it is waiting, and handed to the session's
  // script at once, so one buffer serves all the loop's sessions.
  std::array<char, 65536> read_buffer;
};

class FastAgiSession : public std::enable_shared_from_this<FastAgiSession> {
 public:
  // `peer` names the connection in the log until the host's block gives
  // the channel's unique ID.
  // `profiles`: those in force as the session starts, or nullptr.
  FastAgiSession(boost::asio::ip::tcp::socket socket, std::string peer,
                 SessionServices& services,
                 std::shared_ptr<const ProfileDirectory> profiles = nullptr);

  // Call on the loop that owns the socket.
  void Start();

  // The drain deadline has passed with this session unfinished: say so.
  void LogCut() const;

 private:
  using Clock = Script::Clock;

  void Run();
  void WaitForInput(Clock::time_point deadline);
  void OnReadable(boost::system::error_code error);
  void OnDeadline();
  void Write(std::string_view bytes);
  void Submit();
  // Sends the message to the web application, then Submitted.
  void Send();
  void Submitted();
  // Commits the message to the outbox, then reports QUEUED, or FAILURE
  // with the verdict's cause and why it could not be kept. `attempted`:
  // the verdict is the failure of an attempt, for the breaker once kept.
  void Keep(Verdict verdict, bool attempted);
  // The answer once kept: QUEUED as soon as the message is on disk, for the
  // redelivery to send; when it can't be kept, it is sent now instead.
  bool AnswersWhenKept() const;
  void KeepFirst();
  void Report(const Outcome& outcome);
  void End(std::string_view problem, bool error);
  void Disarm();
  // The channel's, from the block; empty before it.
  std::string_view UniqueId() const;
  std::string_view Tag() const;
  double Age() const;
  void Count();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  std::string peer_;
  SessionServices& services_;
  Script script_;
  std::optional<Submission> submission_;
  const Clock::time_point connected_ = Clock::now();
  std::string key_;        // the Idempotency-Key, with an outbox
  std::string unkept_;     // why a message to be answered once kept was not
  bool waiting_ = false;  // for the socket to become readable
  bool busy_ = false;     // writing or submitting
  bool ended_ = false;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_FASTAGI_SESSION_H_
