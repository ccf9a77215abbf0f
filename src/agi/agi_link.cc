#include "agi/agi_link.h"

#include <ctype.h>

#include "util/trim.h"

namespace hollowmere {
namespace {

// The host splits words at spaces and tabs and drops quotes and
// backslashes; a line break inside the value turns into a space.
bool NeedsQuotes(std::string_view value) {
  return value.empty() ||
         value.find_first_of(" \t\"\\\r\n") != std::string_view::npos;
}

// Length of the UTF-8 character starting at `text[0]`; a byte that does not
// start a well-formed sequence stands alone.
size_t CharacterLength(std::string_view text) {
  unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t length = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
  if (length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// Appends `value` to `line` character by character, each in its escaped
// form, and stops before the first character that would not fit in
// `room` bytes, so a cut never splits a character or an escape pair.
void AppendUpTo(std::string_view value, bool quoted, size_t room,
                std::string* line) {
  size_t used = 0;
  while (!value.empty()) {
    size_t length = CharacterLength(value);
    bool escaped = quoted && (value[0] == '"' || value[0] == '\\');
    size_t cost = length + (escaped ? 1 : 0);
    if (used + cost > room) break;
    char c = value[0];
    if (escaped) line->push_back('\\');
    if (c == '\r' || c == '\n') c = ' ';
    if (length == 1) {
      line->push_back(c);
    } else {
      line->append(value.substr(0, length));
    }
    used += cost;
    value.remove_prefix(length);
  }
}

}  // namespace

std::string SetVariableCommand(std::string_view name, std::string_view value) {
  // The host reads each command as a C string: whatever follows a NUL would
  // be lost anyway, and could leave the line one word short, so the value
  // ends at its first NUL.
  value = TrimSpace(value.substr(0, value.find('\0')));
  bool quoted = NeedsQuotes(value);
  std::string line = "SET VARIABLE ";
  line.append(name);
  line.push_back(' ');
  if (quoted) line.push_back('"');
  size_t closing = (quoted ? 1 : 0) + 1;  // closing quote, line feed
  size_t room = line.size() + closing < kMaxCommandLine
                    ? kMaxCommandLine - line.size() - closing
                    : 0;
  AppendUpTo(value, quoted, room, &line);
  if (quoted) line.push_back('"');
  line.push_back('\n');
  return line;
}

bool StartsWithReplyCode(std::string_view line) {
  return line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
         isdigit(static_cast<unsigned char>(line[1])) &&
         isdigit(static_cast<unsigned char>(line[2]));
}

bool HoldsMoreThanHangups(std::string_view bytes) {
  constexpr std::string_view kHangup = "HANGUP";
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return !kHangup.starts_with(bytes);
    if (WithoutCarriageReturn(bytes.substr(0, lf)) != kHangup) return true;
    bytes.remove_prefix(lf + 1);
  }
  return false;
}

ReplyReader::Status ReplyReader::Take(LineBuffer* input) {
  for (;;) {
    std::string_view line;
    switch (input->Next(&line)) {
      case LineBuffer::Status::kLine:
        break;
      case LineBuffer::Status::kNeedMore:
        return Status::kNeedMore;
      case LineBuffer::Status::kEnd:
        return Status::kEnd;
      case LineBuffer::Status::kTooLong:
        return Status::kTooLong;
    }
    if (framing_ == AgiEnvironment::Framing::kPipe) return Status::kReply;
    line = WithoutCarriageReturn(line);
    if (!continued_.empty()) {
      if (line.starts_with(continued_ + " ")) {
        continued_.clear();
        return Status::kReply;
      }
      continue;
    }
    if (!StartsWithReplyCode(line)) {
      strays_ = strays_ || line != "HANGUP";
      continue;
    }
    if (line.size() > 3 && line[3] == '-') {
      continued_ = line.substr(0, 3);
      continue;
    }
    return Status::kReply;
  }
}

}  // namespace hollowmere
