/*
 * Runs whole and broken-off environment blocks through AgiEnvironment and checks the state it
 * stops in, what it kept and why it refused. Feed plays the connection: it appends bytes to a
 * LineBuffer in pieces and calls Take after each, so a block can be cut at any byte. NetworkBlock
 * writes arguments raw, as the parser must take them apart again. End of input and the end of a
 * pause are not part of Feed; the tests bring them about with AppendEnd and EndPause.
 */
#include "agi/agi_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollowmere {
namespace {

using Framing = AgiEnvironment::Framing;
using State = AgiEnvironment::State;
using Args = std::vector<std::string>;

// The block's state after `bytes` arrived in pieces of `piece` bytes.
State Feed(AgiEnvironment* env, LineBuffer* input, std::string_view bytes,
           size_t piece = 1 << 20) {
  // Taking before any bytes arrive must do no harm, whether the block is new or paused.
  State state = env->Take(input);
  while (!bytes.empty()) {
    input->Append(bytes.substr(0, piece));
    // substr shortens a last piece by itself, but remove_prefix past the end is undefined, hence
    // the min.
    bytes.remove_prefix(std::min(piece, bytes.size()));
    state = env->Take(input);
  }
  return state;
}

// The line of spaces has no colon and is skipped, not taken for the end; "\r\n" is the end once
// its carriage return is dropped. Only the first colon splits a line, so the URL keeps its own.
TEST(AgiEnvironment, PipeBlockEndsAtTheFirstEmptyLineOrTheEndOfInput) {
  AgiEnvironment env(Framing::kPipe);
  LineBuffer input;
  EXPECT_EQ(Feed(&env, &input,
                 "agi_request: hollowmere_agi\n"
                 "agi_channel:  PJSIP/100-1 \r\n"
                 "no colon here\n"
                 "   \n"
                 "agi_url: http://h:8080/x\n"
                 "agi_request: again\n"
                 "\r\n"
                 "200 result=1\n"),
            State::kComplete);
  EXPECT_EQ(env.values(), (std::map<std::string, std::string>{
                              {"agi_request", "again"},
                              {"agi_channel", "PJSIP/100-1"},
                              {"agi_url", "http://h:8080/x"}}));
  // What follows the block must still be in the buffer for the next reader.
  std::string_view rest;
  EXPECT_EQ(input.Next(&rest), LineBuffer::Status::kLine);
  EXPECT_EQ(rest, "200 result=1");

  // Here the last line has no line feed and no empty line follows; over a pipe the end of input
  // completes both.
  AgiEnvironment unfinished(Framing::kPipe);
  LineBuffer short_input;
  short_input.Append("agi_a: 1");
  short_input.AppendEnd();
  EXPECT_EQ(unfinished.Take(&short_input), State::kComplete);
  EXPECT_EQ(unfinished.values().at("agi_a"), "1");

  // No line feed ever comes, so the line must be refused while it is still growing.
  AgiEnvironment refused(Framing::kPipe);
  LineBuffer long_input;
  EXPECT_EQ(Feed(&refused, &long_input, "agi_a: " + std::string(70000, 'x')),
            State::kUnreadable);
}

// The last "\n" is the empty line that ends the block. With fewer than ten arguments, but at least
// one, it only pauses it.
std::string NetworkBlock(const Args& args) {
  std::string block = "agi_network: yes\nagi_network_script: hollowmere\n"
                      "agi_request: agi://127.0.0.1/hollowmere\n"
                      "agi_uniqueid: 1700000000.1\n";
  for (size_t i = 0; i < args.size(); ++i) {
    block += "agi_arg_" + std::to_string(i + 1) + ": " + args[i] + "\n";
  }
  return block + "\n";
}

TEST(AgiEnvironment, NetworkArgumentsKeepTheirLineBreaksWhole) {
  // Blank lines appear only in the fifth argument, since from the tenth on one would end the
  // block. "agi_arg_7: " inside argument 5 stays text because only "agi_arg_6: " could begin the
  // next one. The carriage returns must come through as well.
  const Args cases[] = {
      {"t", "u", "f", "to", "plain", "6", "7", "8", "9", "10"},
      {"t", "u", "f", "to", "line one\nline two\n\nafter a blank line", "6", "7",
       "8", "9", "10"},
      {"t", "u", "f", "to", "\n\nstarts and ends blank\n\n", "", "", "", "", "x"},
      {"t", "u", "f", "to", "agi_x: y\nagi_arg_7: not yet\r\n", "", "", "", "",
       "z"},
      {"", "", "", "", "", "", "", "", "", "last\rline"},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "eleventh\nx", "12"},
  };
  for (const Args& args : cases) {
    // In pieces of one byte, Take runs dry right after a blank line and pauses in mid-argument;
    // the next byte must resume it with nothing lost.
    for (size_t piece : {1, 5, 64, 1 << 20}) {
      AgiEnvironment env(Framing::kNetwork);
      LineBuffer input;
      ASSERT_EQ(Feed(&env, &input, NetworkBlock(args), piece), State::kComplete)
          << args[4] << " in pieces of " << piece;
      EXPECT_EQ(env.arguments(), args);
      EXPECT_EQ(env.values().at("agi_uniqueid"), "1700000000.1");
    }
  }
}

TEST(AgiEnvironment, NetworkEmptyLineBeforeTheTenthArgumentPausesTheBlock) {
  AgiEnvironment env(Framing::kNetwork);
  LineBuffer input;
  EXPECT_EQ(Feed(&env, &input, NetworkBlock({"one", "two"})), State::kPaused);
  // More of the argument after the pause: it was inside it after all.
  EXPECT_EQ(Feed(&env, &input, "more\n\n"), State::kPaused);
  // The lines after argument 2 began were "", "more" and "". The first was inside the argument and
  // gives its two line feeds; the last ended the block and leaves no trace.
  EXPECT_EQ(env.EndPause(), State::kComplete);
  EXPECT_EQ(env.arguments(), (Args{"one", "two\n\nmore"}));

  // Bytes of a further line have begun: no pause while they come.
  AgiEnvironment partial(Framing::kNetwork);
  LineBuffer partial_input;
  EXPECT_EQ(Feed(&partial, &partial_input, NetworkBlock({"one"}) + "agi_arg_"),
            State::kReading);
  // These bytes finish the line begun above, so argument 2 starts and the pause is now due to the
  // empty line after it.
  EXPECT_EQ(Feed(&partial, &partial_input, "2: two\n\n"), State::kPaused);

  // The host's hang-up comes only after the block: the pause ends there.
  AgiEnvironment hung_up(Framing::kNetwork);
  LineBuffer hung_up_input;
  // Complete without EndPause, and neither the empty line nor HANGUP ends up in the argument.
  EXPECT_EQ(Feed(&hung_up, &hung_up_input, NetworkBlock({"one"}) + "HANGUP\n"),
            State::kComplete);
  EXPECT_EQ(hung_up.arguments(), Args{"one"});

  // No argument at all: nothing for the empty line to belong to.
  AgiEnvironment bare(Framing::kNetwork);
  LineBuffer bare_input;
  EXPECT_EQ(Feed(&bare, &bare_input, NetworkBlock({})), State::kComplete);
  EXPECT_TRUE(bare.arguments().empty());
}

// In the last case each line stays below 64 KiB, so only the block limit can trip: 60,012 bytes
// for the first line and 60,001 for each further one pass 1,048,576 at the 17th "y" line.
TEST(AgiEnvironment, NetworkBlockLimits) {
  struct Case {
    std::string bytes;
    bool ended;
    std::string failure;
  } cases[] = {
      {"agi_network: yes\nagi_arg_1: x", true,
       "the connection closed before the environment block ended"},
      {"agi_a: " + std::string(70000, 'x') + "\n", false,
       "a line of the environment block is 64 KiB or longer"},
      {"agi_arg_1: " + std::string(60000, 'x') + "\n" +
           [] {
             std::string many;
             for (int i = 0; i < 20; ++i) many += std::string(60000, 'y') + "\n";
             return many;
           }(),
       false, "the environment block is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    AgiEnvironment env(Framing::kNetwork);
    LineBuffer input;
    Feed(&env, &input, c.bytes, 4096);
    if (c.ended) input.AppendEnd();
    // Feed may already have met the failure; taking again must give the same state and leave the
    // cause as it was.
    EXPECT_EQ(env.Take(&input), State::kUnreadable) << c.failure;
    EXPECT_EQ(env.failure(), c.failure);
  }
}

// A name costs far more than its line's bytes: tiny lines must not make a
// block of a few kilobytes cost megabytes. Repeated names and lines without
// a colon store nothing new, and lines inside an argument add only bytes.
TEST(AgiEnvironment, BlockOfTooManyNamesIsUnreadable) {
  // Each line is a different name with an empty value, such as "agi_0:".
  auto names = [](size_t count, std::string_view prefix) {
    std::string lines;
    for (size_t i = 0; i < count; ++i) lines += std::string(prefix) + std::to_string(i) + ":\n";
    return lines;
  };
  auto arguments = [](size_t count) {
    std::string lines;
    for (size_t i = 1; i <= count; ++i) lines += "agi_arg_" + std::to_string(i) + ": a\n";
    return lines;
  };
  // The cases sit on both sides of the limit: 256 names pass and 257 fail over a pipe; over the
  // network 255 + 1 = 256 pass and 246 + 11 = 257 fail, as arguments count too.
  const std::string limit = std::to_string(AgiEnvironment::kMaxNames);
  const std::string often = std::string("agi_x:\nno colon\n") + "agi_y:\n";
  struct Case {
    Framing framing;
    std::string bytes;
    State state;
  } cases[] = {
      {Framing::kPipe, names(256, "agi_") + "\n", State::kComplete},
      {Framing::kPipe, names(257, "agi_") + "\n", State::kUnreadable},
      {Framing::kNetwork, names(255, "agi_") + arguments(1), State::kReading},
      {Framing::kNetwork, names(246, "agi_") + arguments(11), State::kUnreadable},
      {Framing::kNetwork, [&] {
         // Thousands of lines but three names: agi_x, agi_y and the argument. The "line0:" lines
         // come after agi_arg_1, so they are its text in spite of their colons, and the closing
         // empty line pauses the block.
         std::string repeated;
         for (int i = 0; i < 2000; ++i) repeated += often;
         return repeated + "agi_arg_1: a\n" + names(2000, "line") + "\n";
       }(), State::kPaused},
  };
  for (const Case& c : cases) {
    AgiEnvironment env(c.framing);
    LineBuffer input;
    EXPECT_EQ(Feed(&env, &input, c.bytes, 4096), c.state) << c.bytes.substr(0, 40);
    if (c.state == State::kUnreadable) {
      EXPECT_EQ(env.failure(), "the environment block has more than " + limit + " names");
      EXPECT_TRUE(env.over_limit());
    }
  }
}

}  // namespace
}  // namespace hollowmere
