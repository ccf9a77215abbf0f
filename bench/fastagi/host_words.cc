#include "host_words.h"

namespace hollowmere::bench {

void SplitWords(std::string_view command, std::vector<std::string>* words) {
  size_t count = 0;
  bool in_word = false;
  bool quoted = false;
  bool escaped = false;
  // Reuses the strings of an earlier command, so a session's commands cost
  // no allocation once its words have grown to size.
  auto begin_word = [&]() -> bool {
    if (in_word) return true;
    if (count >= kMaxWords) return false;
    if (words->size() <= count) words->emplace_back();
    (*words)[count++].clear();
    in_word = true;
    return true;
  };
  for (char c : command) {
    if (c == '"' && !escaped) {
      quoted = !quoted;
      if (quoted) begin_word();
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted && !escaped) {
      in_word = false;
      continue;
    }
    if (c == '\\' && !escaped) {
      escaped = true;
      continue;
    }
    escaped = false;
    if (begin_word()) (*words)[count - 1].push_back(c);
  }
  words->resize(count);
}

}  // namespace hollowmere::bench
