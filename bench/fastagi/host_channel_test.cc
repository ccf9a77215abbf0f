#include "host_channel.h"

#include <gtest/gtest.h>

namespace hollowmere::bench {
namespace {

TEST(HostChannel, SetsVariablesOnlyFromFourWords) {
  HostChannel channel;
  EXPECT_EQ(channel.Execute("SET VARIABLE RESULT \"hello world\""), HostChannel::kOk);
  EXPECT_EQ(channel.Execute("set variable CHANNEL_RESULT SUCCESS"), HostChannel::kOk);
  // Wrong word counts set nothing: the earlier value stays.
  EXPECT_EQ(channel.Execute("SET VARIABLE RESULT hello there"), HostChannel::kSetVariableUsage);
  EXPECT_EQ(channel.Execute("SET VARIABLE RESULT"), HostChannel::kSetVariableUsage);
  EXPECT_EQ(channel.Execute("VERBOSE hi 1"), HostChannel::kUnknown);
  EXPECT_EQ(channel.Execute(""), HostChannel::kUnknown);
  ASSERT_NE(channel.Variable("RESULT"), nullptr);
  EXPECT_EQ(*channel.Variable("RESULT"), "hello world");
  EXPECT_EQ(*channel.Variable("CHANNEL_RESULT"), "SUCCESS");
  EXPECT_EQ(channel.Variable("OTHER"), nullptr);
  EXPECT_EQ(channel.rejected(), 4u);
  EXPECT_FALSE(channel.failed());

  EXPECT_EQ(channel.Execute("SET VARIABLE RESULT \"\""), HostChannel::kOk);
  EXPECT_EQ(*channel.Variable("RESULT"), "");
}

TEST(HostChannel, AFailureLineFailsTheStep) {
  HostChannel channel;
  EXPECT_EQ(channel.Execute("failure: too many sessions"), "");
  EXPECT_TRUE(channel.failed());
}

}  // namespace
}  // namespace hollowmere::bench
