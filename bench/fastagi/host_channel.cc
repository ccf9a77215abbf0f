/*
 * Splits a command into words_, matches the leading words, and lets the matching handler check the
 * count and use the rest. Replies are constants or a view of reply_, which the next GET FULL
 * VARIABLE overwrites.
 */
#include "host_channel.h"

#include <strings.h>

#include "host_substitution.h"
#include "host_words.h"

namespace hollowmere::bench {

std::string_view HostChannel::Execute(std::string_view command) {
  // Looked for in the raw text, before any splitting, and not counted as rejected.
  if (command.starts_with("failure")) {
    failed_ = true;
    return {};
  }
  SplitWords(command, &words_);
  if (IsCommand({"SET", "VARIABLE"})) return SetVariable();
  if (IsCommand({"GET", "FULL", "VARIABLE"})) return GetFullVariable();
  ++rejected_;
  return kUnknown;
}

bool HostChannel::IsCommand(std::initializer_list<const char*> names) const {
  // Extra words still match, so a wrong count gets the usage reply rather than kUnknown.
  if (words_.size() < names.size()) return false;
  size_t k = 0;
  for (const char* name : names) {
    if (strcasecmp(words_[k++].c_str(), name) != 0) return false;
  }
  return true;
}

std::string_view HostChannel::SetVariable() {
  if (words_.size() != 4) {
    ++rejected_;
    return kSetVariableUsage;
  }
  for (auto& [name, value] : variables_) {
    if (name == words_[2]) {
      // Moving is fine: the next command fills words_ anew.
      value = std::move(words_[3]);
      return kOk;
    }
  }
  variables_.emplace_back(std::move(words_[2]), std::move(words_[3]));
  return kOk;
}

std::string_view HostChannel::GetFullVariable() {
  if (words_.size() != 4 && words_.size() != 5) {
    ++rejected_;
    return kGetFullVariableUsage;
  }
  reply_.assign("200 result=1 (");
  // The value goes in raw, parentheses and line feeds included.
  AppendSubstituted(words_[3], message_, &reply_);
  reply_.append(")\n");
  return reply_;
}

const std::string* HostChannel::Variable(std::string_view name) const {
  for (const auto& [key, value] : variables_) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace hollowmere::bench
