/*
 * Checks the admission rules without sockets, by passing peer addresses as text and reading the
 * refusal and the counters. It covers the allow list with its loopback default, the session limit
 * with its release through Ended(), and the limit worked out from the descriptor count.
 */
#include "server/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace hollowmere {
namespace {

// A text that doesn't parse fails the test here, rather than slipping in as an empty block and
// skewing the cases.
std::vector<AddressBlock> Blocks(std::vector<const char*> texts) {
  std::vector<AddressBlock> blocks;
  for (const char* text : texts) {
    AddressBlock block;
    EXPECT_TRUE(AddressBlock::Parse(text, &block)) << text;
    blocks.push_back(block);
  }
  return blocks;
}

struct PeerCase {
  std::vector<const char*> allow;
  const char* peer;
  bool admitted;
};

TEST(Admission, AdmitsOnlyPeersOfTheAllowListLoopbackWithoutOne) {
  const PeerCase cases[] = {
      {{}, "127.0.0.1", true},
      {{}, "127.200.0.9", true},
      {{}, "::1", true},
      // A dual-stack socket shows an IPv4 peer this way.
      {{}, "::ffff:127.0.0.1", true},
      {{}, "192.0.2.1", false},
      {{}, "::2", false},
      {{}, "not an address", false},
      // A list given replaces loopback.
      {{"192.0.2.0/24"}, "192.0.2.77", true},
      {{"192.0.2.0/24"}, "127.0.0.1", false},
      {{"192.0.2.0/24", "2001:db8::/32"}, "2001:db8::5", true},
      {{"192.0.2.0/24", "2001:db8::/32"}, "192.0.3.1", false},
  };
  for (const PeerCase& c : cases) {
    // A fresh object per case keeps the count at 0 or 1, far from the limit of 10, so any refusal
    // comes from the allow list.
    Admission admission(Blocks(c.allow), 10, 1024);
    std::optional<Admission::Refusal> refusal = admission.Admit(c.peer);
    EXPECT_EQ(!refusal, c.admitted) << c.peer;
    EXPECT_EQ(admission.active(), c.admitted ? 1u : 0u) << c.peer;
    if (refusal) {
      EXPECT_EQ(refusal->outcome, SessionOutcome::kRefusedAllowList);
      EXPECT_EQ(refusal->why, "not in the allow list");
      EXPECT_FALSE(refusal->say_failure) << "an unknown peer learns nothing";
    }
  }
}

TEST(Admission, PastTheLimitRefusesWithFailureUntilASessionEnds) {
  Admission admission({}, 2, 1024);
  EXPECT_FALSE(admission.Admit("127.0.0.1"));
  EXPECT_FALSE(admission.Admit("::1"));
  std::optional<Admission::Refusal> refusal = admission.Admit("127.0.0.1");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->outcome, SessionOutcome::kRefusedSessionLimit);
  EXPECT_EQ(refusal->why, "2 sessions are under way already");
  EXPECT_TRUE(refusal->say_failure);
  EXPECT_EQ(admission.Ended(), 1u);
  EXPECT_FALSE(admission.Admit("127.0.0.1"));
  EXPECT_EQ(admission.active(), 2u);
  // The total counts the three admissions: the refused peer is left out, and Ended() lowers
  // active() but not this.
  EXPECT_EQ(admission.admitted(), 3u);
}

TEST(Admission, WithoutALimitTwoDescriptorsGoToASessionAfterTheReservedOnes) {
  // (65536 - 64) / 2 = 32736. With 64 descriptors nothing remains after the reserve, yet one
  // session is allowed; an explicit 7 is taken as it is, whatever the descriptors.
  EXPECT_EQ(Admission({}, 0, 65536).max_sessions(), 32736u);
  EXPECT_EQ(Admission({}, 0, 1024).max_sessions(), 480u);
  EXPECT_EQ(Admission({}, 0, 64).max_sessions(), 1u);
  EXPECT_EQ(Admission({}, 7, 65536).max_sessions(), 7u);
}

}  // namespace
}  // namespace hollowmere
