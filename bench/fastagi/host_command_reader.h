// Cuts the bytes a FastAGI server writes into commands the way the AGI
// host reads them.
//
// The host reads a command into an 8,192-byte buffer, up to and including
// a line feed: at most 8,191 bytes per command, so the rest of a longer
// line runs as a command of its own. A command that has no line feed yet
// waits for more bytes, unless the connection has ended: the last bytes
// then run as a command. The host takes its buffer as a C string, so a
// command ends at a NUL, and one that starts with a NUL ends the session
// as the end of input does.
#ifndef HOLLOWMERE_BENCH_HOST_COMMAND_READER_H_
#define HOLLOWMERE_BENCH_HOST_COMMAND_READER_H_

#include <string>
#include <string_view>

namespace hollowmere::bench {

class HostCommandReader {
 public:
  enum class Status {
    kCommand,   // `command` holds the next one, without its line feed
    kNeedMore,  // no whole command yet
    kEnd,       // the session is over
  };

  static constexpr size_t kReadLimit = 8191;

  void Append(std::string_view bytes);
  void AppendEnd() { ended_ = true; }

  // The next command, valid until the next call of Append or Next.
  Status Next(std::string_view* command);

 private:
  std::string buffer_;
  size_t start_ = 0;  // first byte not yet handed out
  bool ended_ = false;
};

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_HOST_COMMAND_READER_H_
