// How the AGI host splits one command line into words.
//
// Words are separated by spaces and tabs. A double quote toggles a quoted
// stretch, in which spaces and tabs belong to the word, and is dropped; a
// backslash makes the next byte literal and is dropped, inside quotes too.
// An opening quote starts a word, so `""` is one empty word. Words past
// the 127th are dropped.
#ifndef HOLLOWMERE_BENCH_HOST_WORDS_H_
#define HOLLOWMERE_BENCH_HOST_WORDS_H_

#include <string>
#include <string_view>
#include <vector>

namespace hollowmere::bench {

constexpr size_t kMaxWords = 127;

// Splits `command` (its line feed removed) into `words`, reusing their
// storage.
void SplitWords(std::string_view command, std::vector<std::string>* words);

}  // namespace hollowmere::bench

#endif  // HOLLOWMERE_BENCH_HOST_WORDS_H_
