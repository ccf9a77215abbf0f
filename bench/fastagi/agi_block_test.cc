/*
 * Checks the block in its two shapes, with arguments and without, by writing out session 42 in
 * full and comparing lines by index. Fields supplies the same values for both shapes except the
 * script name and the flag, and Written collects the lines as a sender would, with one scratch
 * string reused throughout.
 */
#include "agi_block.h"

#include <gtest/gtest.h>

namespace hollowmere::bench {
namespace {

AgiBlock::Fields Fields(bool passes_arguments) {
  AgiBlock::Fields fields;
  fields.host_port = "127.0.0.1:4573";
  fields.script = passes_arguments ? "hollowmere" : "crm";
  fields.epoch = 1700000000;
  fields.id_prefix = "run-";
  fields.arguments = {"tok", "http://api", "100", "sip:1001@pbx", "two\nlines", "",
                      "sms", "pjsip", "PJSIP/100-00000001", "main"};
  fields.passes_arguments = passes_arguments;
  return fields;
}

// Session n's block as written, one line per element.
std::vector<std::string> Written(const AgiBlock& block, uint64_t n) {
  // Copies are needed: the next per-session line overwrites scratch, and with it the view returned
  // before.
  std::vector<std::string> lines;
  std::string scratch;
  for (size_t k = 0; k < block.lines(); ++k) lines.emplace_back(block.Line(k, n, &scratch));
  return lines;
}

TEST(AgiBlock, PassesTheArgumentsWithThisSessionsMessageId) {
  std::vector<std::string> lines = Written(AgiBlock(Fields(true)), 42);
  // 2 + 20 + 10 + 1 = 33 lines, the last one empty.
  ASSERT_EQ(lines.size(), 2 + 20 + AgiBlock::kArguments + 1);
  EXPECT_EQ(lines[1], "agi_network_script: hollowmere\n");
  EXPECT_EQ(lines[2], "agi_request: agi://127.0.0.1:4573/hollowmere\n");
  EXPECT_EQ(lines[6], "agi_uniqueid: 1700000000.42\n");
  EXPECT_EQ(lines[22], "agi_arg_1: tok\n");
  // The value's own line feed stays raw, yet this is still one element.
  EXPECT_EQ(lines[26], "agi_arg_5: two\nlines\n");
  EXPECT_EQ(lines[27], "agi_arg_6: run-42\n");
  EXPECT_EQ(lines[31], "agi_arg_10: main\n");
  EXPECT_EQ(lines.back(), "\n");
}

TEST(AgiBlock, ForAProfileNamesItAndPassesNoArguments) {
  AgiBlock block(Fields(false));
  std::vector<std::string> lines = Written(block, 42);
  // Without arguments the empty line moves up to index 22.
  ASSERT_EQ(lines.size(), 2 + 20 + 1u);
  EXPECT_EQ(lines[1], "agi_network_script: crm\n");
  EXPECT_EQ(lines[2], "agi_request: agi://127.0.0.1:4573/crm\n");
  EXPECT_EQ(lines[6], "agi_uniqueid: 1700000000.42\n");
  EXPECT_EQ(lines[21], "agi_threadid: 140000000000000\n");
  EXPECT_EQ(lines.back(), "\n");

  // The message is the channel's, with msgqueueid as its Call-ID.
  ChannelMessage message = block.Message(42);
  // These come from Fields even though the block passed no arguments.
  EXPECT_EQ(message.from, "100");
  EXPECT_EQ(message.to, "sip:1001@pbx");
  EXPECT_EQ(message.body, "two\nlines");
  EXPECT_EQ(message.call_id, "run-42");
  EXPECT_EQ(message.call_id, block.MessageId(42));
}

}  // namespace
}  // namespace hollowmere::bench
