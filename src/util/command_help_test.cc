/*
 * Tests the help and version answers and the terminal note by capturing what they write to a
 * stream. Answer puts the program's name before the arguments and returns the status along with
 * the text, so a case can check that an unanswered command line also wrote nothing. Failed writes
 * and terminals are stood in for by /dev/full and a pseudoterminal.
 */
#include "util/command_help.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hollowmere {
namespace {

const CommandHelp kHelp = {"demo_cmd", "usage: demo_cmd A B\n"};

// Runs `body` with a stream in memory and returns what it wrote.
template <typename Body>
std::string Captured(Body body) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  body(stream);
  // Closing comes before reading: open_memstream brings data and size up to date only on a flush
  // or close. The buffer is malloc'ed and left to the caller to free.
  fclose(stream);
  std::string text(data, size);
  free(data);
  return text;
}

// `args` after the program's name.
std::optional<int> Answer(std::vector<const char*> args, std::string* out) {
  args.insert(args.begin(), "demo_cmd");
  std::optional<int> status;
  *out = Captured([&](FILE* stream) {
    status = AnswerHelpOrVersion(static_cast<int>(args.size()), args.data(), kHelp, stream);
  });
  return status;
}

TEST(AnswerHelpOrVersion, OnlyALoneOptionIsAnswered) {
  std::string out;
  EXPECT_EQ(Answer({"--help"}, &out), 0);
  EXPECT_EQ(out, "usage: demo_cmd A B\n");
  EXPECT_EQ(Answer({"--version"}, &out), 0);
  // Matched as a pattern, so a new version number needs no change here.
  EXPECT_THAT(out, testing::MatchesRegex("demo_cmd [0-9]+\\.[0-9]+\\.[0-9]+\n"));

  // No argument, two arguments, and near misses of the two names, the empty string among them.
  const std::vector<std::vector<const char*>> ordinary = {
      {}, {"--help", "x"}, {"--version", "--help"}, {"-h"}, {"--helpx"}, {"help"}, {""}};
  for (const auto& args : ordinary) {
    EXPECT_EQ(Answer(args, &out), std::nullopt) << args.size();
    EXPECT_EQ(out, "");
  }
}

TEST(AnswerHelpOrVersion, FailsWhenTheTextCannotBeWritten) {
  // /dev/full opens normally but fails writes with ENOSPC, as a full disk would.
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const char* argv[] = {"demo_cmd", "--help"};
  EXPECT_EQ(AnswerHelpOrVersion(2, argv, kHelp, full), 1);
  fclose(full);
}

TEST(NoteIfTerminal, WritesOnlyForATerminal) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(Captured([&](FILE* err) { NoteIfTerminal(pipe_fds[0], "waiting", err); }), "");
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  // O_NOCTTY keeps the pseudoterminal from becoming the test's controlling terminal.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_EQ(Captured([&](FILE* err) { NoteIfTerminal(terminal, "waiting", err); }),
            "waiting\n");
  close(terminal);
}

}  // namespace
}  // namespace hollowmere
