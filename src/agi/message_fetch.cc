#include "agi/message_fetch.h"

#include <errno.h>
#include <sys/random.h>

#include <array>

#include "agi/agi_link.h"
#include "http/request_url.h"

namespace hollowmere {
namespace {

constexpr std::string_view kValuePrefix = "200 result=1 (";
constexpr size_t kSeparatorLength = 16;  // about 95 bits
constexpr size_t kValues = 6;
// Every value at the host's limit, and room to spare for the separators.
constexpr size_t kMaxReplyValue = kValues * (MessageFetch::kValueLimit + 1) + 1024;

}  // namespace

std::string RandomSeparator() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string separator;
  while (separator.size() < kSeparatorLength) {
    std::array<unsigned char, 32> bytes;
    ssize_t n = getrandom(bytes.data(), bytes.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    for (ssize_t i = 0; i < n && separator.size() < kSeparatorLength; ++i) {
      // A letter first, so that the separator never reads as part of a
      // reply's code, whatever stands before it on a line.
      size_t choices = separator.empty() ? 52 : kAlphabet.size();
      // The bytes past the last whole multiple would favour some characters.
      if (bytes[i] < 256 - 256 % choices) separator.push_back(kAlphabet[bytes[i] % choices]);
    }
  }
  return separator;
}

MessageFetch::MessageFetch(std::string separator) : separator_(std::move(separator)) {
  const std::string& s = separator_;
  command_ = "GET FULL VARIABLE ${MESSAGE(from)}" + s + "${MESSAGE(to)}" + s + "${MESSAGE(body)}" +
             s + "${MESSAGE_DATA(Call-ID)}" + s + "${MESSAGE_DATA(Content-Length)}" + s +
             "${MESSAGE_DATA(From)}" + s + "\n";
}

MessageFetch::Status MessageFetch::Take(LineBuffer* input) {
  for (;;) {
    std::string_view line;
    switch (input->Next(&line)) {
      case LineBuffer::Status::kLine:
        break;
      case LineBuffer::Status::kNeedMore:
        return Status::kNeedMore;
      case LineBuffer::Status::kEnd:
        return Fail("the connection closed before the channel's message arrived");
      case LineBuffer::Status::kTooLong:
        return Fail("a line of the channel's reply is 64 KiB or longer");
    }
    Status status = in_value_ ? TakeValueLine(line) : TakeFirstLine(line);
    if (status != Status::kNeedMore) return status;
  }
}

MessageFetch::Status MessageFetch::TakeFirstLine(std::string_view raw) {
  std::string_view line = WithoutCarriageReturn(raw);
  if (!continued_.empty()) {
    if (line.starts_with(continued_ + " ")) {
      return Fail("the channel answered GET FULL VARIABLE with " + Quote(error_reply_));
    }
    return Status::kNeedMore;
  }
  // HANGUP, or the tail of a block that ended early.
  if (!StartsWithReplyCode(line)) return Status::kNeedMore;
  if (raw.starts_with(kValuePrefix)) {
    in_value_ = true;
    raw.remove_prefix(kValuePrefix.size());
    // The sender, a SIP header's value, holds no line break: without a
    // separator on this line the reply is not one to this command.
    if (raw.find(separator_) == std::string_view::npos) return Unsplittable();
    return TakeValueLine(raw);
  }
  if (line.size() > 3 && line[3] == '-') {
    continued_ = line.substr(0, 3);
    error_reply_ = line;
    return Status::kNeedMore;
  }
  return Fail("the channel answered GET FULL VARIABLE with " + Quote(line));
}

MessageFetch::Status MessageFetch::TakeValueLine(std::string_view raw) {
  // No value holds the separator, so the reply ends with the line that
  // brings the last: a value may itself begin with ")" and a line feed.
  for (size_t at = 0; (at = raw.find(separator_, at)) != std::string_view::npos;
       at += separator_.size()) {
    ++separators_;
  }
  if (separators_ >= kValues) {
    if (separators_ > kValues || !raw.ends_with(separator_ + ")")) return Unsplittable();
    value_.append(raw.substr(0, raw.size() - 1));
    return Split();
  }
  // The value goes on: the line break was one of its bytes.
  value_.append(raw);
  value_.push_back('\n');
  if (value_.size() > kMaxReplyValue) {
    return Fail("the channel's reply is longer than a message can be");
  }
  return Status::kNeedMore;
}

MessageFetch::Status MessageFetch::Split() {
  std::array<std::string*, kValues> fields = {&message_.from,           &message_.to,
                                              &message_.body,           &message_.call_id,
                                              &message_.content_length, &message_.from_header};
  std::string_view rest = value_;
  for (std::string* field : fields) {
    size_t end = rest.find(separator_);
    if (end == std::string_view::npos) break;
    field->assign(rest.substr(0, end));
    rest.remove_prefix(end + separator_.size());
    if (field == fields.back() && rest.empty()) return Status::kFetched;
  }
  return Unsplittable();
}

MessageFetch::Status MessageFetch::Unsplittable() {
  return Fail("the channel's reply could not be split into the message's values");
}

MessageFetch::Status MessageFetch::Fail(std::string why) {
  failure_ = std::move(why);
  return Status::kFailed;
}

}  // namespace hollowmere
