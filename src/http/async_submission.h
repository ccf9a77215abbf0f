// A Submission carried from an event loop: its requests sent over the
// loop's AsyncHttp one after another, each handed the reply or failure of
// the one before, until it has ended.
#ifndef HOLLOWMERE_ASYNC_SUBMISSION_H_
#define HOLLOWMERE_ASYNC_SUBMISSION_H_

#include <functional>

#include "http/async_http.h"
#include "http/message_gateway.h"

namespace hollowmere {

// `submission` must stay alive until `done` has run; see its end() then.
void CarrySubmission(AsyncHttp& http, Submission& submission, std::function<void()> done);

}  // namespace hollowmere

#endif  // HOLLOWMERE_ASYNC_SUBMISSION_H_
