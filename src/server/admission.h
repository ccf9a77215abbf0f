// Admission: which connections become sessions. A peer outside the allow
// list (loopback only, unless one is given) is refused without a word.
// Past the session limit a peer is refused with "failure", the host's
// sign that the script could not run, so that the AGI step fails at once
// instead of waiting in a queue. A session admitted counts as under way
// until Ended().
//
// Admit() is called on the accepting loop only; Ended() on any loop.
#ifndef HOLLOWMERE_ADMISSION_H_
#define HOLLOWMERE_ADMISSION_H_

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/metrics.h"
#include "util/address_block.h"

namespace hollowmere {

class Admission {
 public:
  struct Refusal {
    SessionOutcome outcome;
    std::string why;   // for the log
    bool say_failure;  // answered "failure" before the connection closes
  };

  // `max_sessions` 0: as many as `descriptors` (the process's limit) allow.
  Admission(std::vector<AddressBlock> allow, size_t max_sessions, size_t descriptors);

  // Counts the peer at `address` (as Asio writes it) as a session under
  // way, or says why not.
  std::optional<Refusal> Admit(std::string_view address);
  // Returns how many sessions are still under way.
  size_t Ended() { return --active_; }

  size_t active() const { return active_; }
  // Sessions admitted since the start.
  size_t admitted() const { return admitted_; }
  size_t max_sessions() const { return max_sessions_; }
  const std::vector<AddressBlock>& allow() const { return allow_; }

 private:
  bool Allowed(const IpAddress& ip) const;

  std::vector<AddressBlock> allow_;
  size_t max_sessions_;
  std::atomic<size_t> active_{0};
  size_t admitted_ = 0;
};

// Closes a refused connection, saying "failure" first if the refusal
// says so, and logs it with `peer`.
void Refuse(boost::asio::ip::tcp::socket* socket, const std::string& peer,
            const Admission::Refusal& refusal);

}  // namespace hollowmere

#endif  // HOLLOWMERE_ADMISSION_H_
