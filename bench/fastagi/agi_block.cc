/*
 * Builds the whole block once, in the constructor, and leaves two lines open at their end, where
 * the session number goes. Line completes those two in the caller's scratch string and returns
 * views of the stored lines for the rest, so a block can be replayed for many sessions without
 * being rebuilt. MessageId and Message join the same prefix and number, so the sixth argument and
 * the Call-ID agree within a session.
 */
#include "agi_block.h"

namespace hollowmere::bench {
namespace {

// Index into lines_: two network lines, then agi_uniqueid as the fifth entry of kEnvironment, 2 +
// 4 = 6. Reordering the table moves it.
constexpr size_t kUniqueIdLine = 6;
// 2 network and 20 environment lines put agi_arg_1 at 22, so agi_arg_6 is at 27.
constexpr size_t kMessageIdLine = 22 + 5;  // when the arguments are passed
constexpr size_t kFrom = 2, kTo = 3, kBody = 4;

// A Message channel of the message core, as out-of-call messages run on.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20>
    kEnvironment = {{
        {"agi_request", ""},
        {"agi_channel", "Message/ast_msg_queue"},
        {"agi_language", "en"},
        {"agi_type", "Message"},
        {"agi_uniqueid", ""},
        {"agi_version", "20.0.0"},
        {"agi_callerid", "100"},
        {"agi_calleridname", "Front Desk"},
        {"agi_callingpres", "0"},
        {"agi_callingani2", "0"},
        {"agi_callington", "0"},
        {"agi_callingtns", "0"},
        {"agi_dnid", "unknown"},
        {"agi_rdnis", "unknown"},
        {"agi_context", "sms"},
        {"agi_extension", "1001"},
        {"agi_priority", "1"},
        {"agi_enhanced", "0.0"},
        {"agi_accountcode", ""},
        {"agi_threadid", "140000000000000"},
    }};

std::string Field(std::string_view name, std::string_view value) {
  std::string line(name);
  line.append(": ").append(value).push_back('\n');
  return line;
}

}  // namespace

AgiBlock::AgiBlock(const Fields& fields)
    : id_prefix_(fields.id_prefix), arguments_(fields.arguments) {
  lines_.push_back(Field("agi_network", "yes"));
  lines_.push_back(Field("agi_network_script", fields.script));
  for (auto [name, value] : kEnvironment) {
    if (name == "agi_request") {
      lines_.push_back(Field(name, "agi://" + fields.host_port + "/" + fields.script));
    } else {
      lines_.push_back(Field(name, value));
    }
  }
  // Overwrites the table's empty entry, without a line feed: Line appends the number and then the
  // feed.
  lines_[kUniqueIdLine] = "agi_uniqueid: " + std::to_string(fields.epoch) + ".";
  if (fields.passes_arguments) {
    for (size_t i = 0; i < kArguments; ++i) {
      lines_.push_back(Field("agi_arg_" + std::to_string(i + 1), fields.arguments[i]));
    }
    // Whatever arguments[5] held is replaced here.
    lines_[kMessageIdLine] = "agi_arg_6: " + fields.id_prefix;
  }
  lines_.push_back("\n");
}

std::string_view AgiBlock::Line(size_t k, uint64_t n, std::string* scratch) const {
  // A block without arguments ends before kMessageIdLine.
  if (k != kUniqueIdLine && k != kMessageIdLine) return lines_[k];
  scratch->assign(lines_[k]).append(std::to_string(n)).push_back('\n');
  return *scratch;
}

std::string AgiBlock::MessageId(uint64_t n) const {
  return id_prefix_ + std::to_string(n);
}

ChannelMessage AgiBlock::Message(uint64_t n) const {
  return {arguments_[kFrom], arguments_[kTo], arguments_[kBody], MessageId(n)};
}

}  // namespace hollowmere::bench
