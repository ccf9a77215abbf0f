/*
 * Decides whether an accepted connection may become a session, and turns away those that may not.
 * The allow list is checked before the session limit, so a stranger never learns that the server
 * is full. Admit only counts and judges; the caller passes a refusal on to Refuse, which does the
 * talking, closing and logging.
 */
#include "server/admission.h"

#include <algorithm>

#include "server/fastagi_session.h"
#include "util/log.h"

namespace hollowmere {
namespace {

// Descriptors kept back from sessions for listening sockets, the log and
// libcurl's name resolution.
constexpr size_t kReservedDescriptors = 64;

std::vector<AddressBlock> LoopbackUnlessGiven(std::vector<AddressBlock> allow) {
  if (!allow.empty()) return allow;
  for (const char* text : {"127.0.0.0/8", "::1/128"}) {
    AddressBlock loopback;
    AddressBlock::Parse(text, &loopback);
    allow.push_back(loopback);
  }
  return allow;
}

// A session holds its AGI socket and at most one connection of its own to
// the web application at a time.
size_t SessionLimit(size_t max_sessions, size_t descriptors) {
  if (max_sessions != 0) return max_sessions;
  // 1024 descriptors give (1024 - 64) / 2 = 480 sessions. The inner min keeps the unsigned
  // subtraction from wrapping below 64, and the outer max still allows one session then.
  return std::max<size_t>(1, (descriptors - std::min(descriptors, kReservedDescriptors)) / 2);
}

}  // namespace

Admission::Admission(std::vector<AddressBlock> allow, size_t max_sessions, size_t descriptors)
    : allow_(LoopbackUnlessGiven(std::move(allow))),
      max_sessions_(SessionLimit(max_sessions, descriptors)) {}

std::optional<Admission::Refusal> Admission::Admit(std::string_view address) {
  IpAddress ip;
  if (!IpAddress::Parse(address, &ip) || !Allowed(ip)) {
    return Refusal{SessionOutcome::kRefusedAllowList, "not in the allow list", false};
  }
  // Only Admit raises the count, so between this check and the increment it can fall but not pass
  // the limit.
  if (active_ >= max_sessions_) {
    return Refusal{SessionOutcome::kRefusedSessionLimit,
                   std::to_string(max_sessions_) + " sessions are under way already", true};
  }
  ++active_;
  ++admitted_;
  return std::nullopt;
}

bool Admission::Allowed(const IpAddress& ip) const {
  return std::any_of(allow_.begin(), allow_.end(),
                     [&](const AddressBlock& block) { return block.Contains(ip); });
}

void Refuse(boost::asio::ip::tcp::socket* socket, const std::string& peer,
            const Admission::Refusal& refusal) {
  if (refusal.say_failure) {
    boost::system::error_code ignored;
    // A peer that doesn't read must not hold up the calling thread; the answer is best effort. The
    // length 8 leaves out the literal's NUL.
    socket->non_blocking(true, ignored);
    socket->write_some(boost::asio::buffer("failure\n", 8), ignored);
  }
  CloseQuietly(socket);
  Log({"refused a connection from", peer + ":", refusal.why});
}

}  // namespace hollowmere
