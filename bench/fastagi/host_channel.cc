#include "host_channel.h"

#include <strings.h>

#include "host_words.h"

namespace hollowmere::bench {
namespace {

bool SameWord(const std::string& word, const char* expected) {
  return strcasecmp(word.c_str(), expected) == 0;
}

}  // namespace

std::string_view HostChannel::Execute(std::string_view command) {
  if (command.starts_with("failure")) {
    failed_ = true;
    return {};
  }
  SplitWords(command, &words_);
  if (words_.size() < 2 || !SameWord(words_[0], "SET") ||
      !SameWord(words_[1], "VARIABLE")) {
    ++rejected_;
    return kUnknown;
  }
  if (words_.size() != 4) {
    ++rejected_;
    return kSetVariableUsage;
  }
  for (auto& [name, value] : variables_) {
    if (name == words_[2]) {
      value = std::move(words_[3]);
      return kOk;
    }
  }
  variables_.emplace_back(std::move(words_[2]), std::move(words_[3]));
  return kOk;
}

const std::string* HostChannel::Variable(std::string_view name) const {
  for (const auto& [key, value] : variables_) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace hollowmere::bench
