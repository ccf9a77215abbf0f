#include "host_command_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollowmere::bench {
namespace {

using namespace std::string_literals;
using Commands = std::vector<std::string>;
constexpr size_t kLimit = HostCommandReader::kReadLimit;

// Every command of `bytes`, handed in `piece` bytes at a time, up to the
// end of input or, with `end` false, up to where more is needed.
Commands Read(std::string_view bytes, size_t piece, bool end = true) {
  HostCommandReader reader;
  Commands commands;
  for (;;) {
    std::string_view command;
    switch (reader.Next(&command)) {
      case HostCommandReader::Status::kCommand:
        commands.emplace_back(command);
        continue;
      case HostCommandReader::Status::kEnd:
        return commands;
      case HostCommandReader::Status::kNeedMore:
        if (!bytes.empty()) {
          reader.Append(bytes.substr(0, piece));
          bytes.remove_prefix(std::min(piece, bytes.size()));
        } else if (end) {
          reader.AppendEnd();
        } else {
          return commands;
        }
    }
  }
}

TEST(HostCommandReader, CutsLinesAsTheHostsReadsDo) {
  std::string fits(kLimit - 1, 'a');
  std::string exact(kLimit, 'b');
  std::string longer = std::string(kLimit, 'c') + "SET VARIABLE INJECTED yes";
  struct Case {
    std::string bytes;
    Commands commands;
  } cases[] = {
      {"one\ntwo\n", {"one", "two"}},
      {fits + "\n", {fits}},
      // The lone line feed left over is an empty command of its own.
      {exact + "\n", {exact, ""}},
      {longer + "\n", {std::string(kLimit, 'c'), "SET VARIABLE INJECTED yes"}},
      // At the end of input a last line without its line feed still runs.
      {"one\ntail", {"one", "tail"}},
      // A NUL ends the command; one at its start ends the session.
      {"SET VARIABLE A b\0junk\nnext\n"s, {"SET VARIABLE A b", "next"}},
      {"first\n\0second\nthird\n"s, {"first"}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, c.bytes.size()}) {
      EXPECT_EQ(Read(c.bytes, piece), c.commands) << c.bytes.substr(0, 40) << " by " << piece;
    }
  }
}

TEST(HostCommandReader, WaitsForTheRestOfALine) {
  EXPECT_EQ(Read("SET VARIABLE A b\nSET VARI", 100, false), Commands{"SET VARIABLE A b"});
}

}  // namespace
}  // namespace hollowmere::bench
