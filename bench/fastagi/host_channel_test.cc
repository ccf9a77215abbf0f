/*
 * Drives HostChannel with single command lines and checks both sides of the exchange: the exact
 * reply text, and what the channel holds afterwards in variables, rejection count and failure
 * flag. Commands within a test share one channel, so later expectations build on earlier commands.
 */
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
  // Three words: the value is missing altogether, unlike the quoted empty one below.
  EXPECT_EQ(channel.Execute("SET VARIABLE RESULT"), HostChannel::kSetVariableUsage);
  EXPECT_EQ(channel.Execute("VERBOSE hi 1"), HostChannel::kUnknown);
  EXPECT_EQ(channel.Execute(""), HostChannel::kUnknown);
  ASSERT_NE(channel.Variable("RESULT"), nullptr);
  EXPECT_EQ(*channel.Variable("RESULT"), "hello world");
  EXPECT_EQ(*channel.Variable("CHANNEL_RESULT"), "SUCCESS");
  EXPECT_EQ(channel.Variable("OTHER"), nullptr);
  // Two wrong word counts and two unknown commands.
  EXPECT_EQ(channel.rejected(), 4u);
  EXPECT_FALSE(channel.failed());

  // Quoted, an empty value still counts as the fourth word, so it replaces the old one.
  EXPECT_EQ(channel.Execute("SET VARIABLE RESULT \"\""), HostChannel::kOk);
  EXPECT_EQ(*channel.Variable("RESULT"), "");
}

TEST(HostChannel, AFailureLineFailsTheStep) {
  HostChannel channel;
  // The empty reply means there is nothing to write back.
  EXPECT_EQ(channel.Execute("failure: too many sessions"), "");
  EXPECT_TRUE(channel.failed());
}

TEST(HostChannel, AnswersGetFullVariableWithTheMessage) {
  HostChannel channel(ChannelMessage{"100", "sip:1001@pbx", "Hi (there)\n", "q-7"});
  EXPECT_EQ(channel.Execute("GET FULL VARIABLE ${MESSAGE(from)}S${MESSAGE(body)}S"),
            "200 result=1 (100SHi (there)\nS)\n");
  // Words are split and unquoted first; the fifth names a channel.
  EXPECT_EQ(channel.Execute("get Full variable \"${MESSAGE_DATA(Call-ID)} x\" Message/1"),
            "200 result=1 (q-7 x)\n");
  // Three words here and six in the next command, either side of the four or five accepted.
  EXPECT_EQ(channel.Execute("GET FULL VARIABLE"), HostChannel::kGetFullVariableUsage);
  EXPECT_EQ(channel.Execute("GET FULL VARIABLE a b c"), HostChannel::kGetFullVariableUsage);
  EXPECT_EQ(channel.Execute("GET VARIABLE ${MESSAGE(from)}"), HostChannel::kUnknown);
  // Two usage replies and one unknown command, as FULL is missing from the last.
  EXPECT_EQ(channel.rejected(), 3u);
  // A channel without a message reads its values as empty.
  EXPECT_EQ(HostChannel().Execute("GET FULL VARIABLE <${MESSAGE(to)}>"), "200 result=1 (<>)\n");
}

}  // namespace
}  // namespace hollowmere::bench
