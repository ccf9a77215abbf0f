// What one message submission came to, as the dialplan is told it.
#ifndef HOLLOWMERE_OUTCOME_H_
#define HOLLOWMERE_OUTCOME_H_

#include <string>

namespace hollowmere {

struct Outcome {
  std::string status;  // "SUCCESS" or "FAILURE"
  std::string text;    // the reply body, or the error's text
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_OUTCOME_H_
