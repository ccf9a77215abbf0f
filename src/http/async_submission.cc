/*
 * Chains a submission's requests: each completion hands its result over and calls CarrySubmission
 * again, until request() gives null.
 */
#include "http/async_submission.h"

namespace hollowmere {

void CarrySubmission(AsyncHttp& http, Submission& submission, std::function<void()> done) {
  const HttpRequest* request = submission.request();
  if (!request) {
    // With nothing to send at the start, done runs before the first call returns.
    done();
    return;
  }
  http.Send(*request, [&http, &submission, done = std::move(done)](
                          bool ok, HttpReply& reply, HttpFailure& failure) mutable {
    if (ok) {
      submission.Replied(std::move(reply));
    } else {
      submission.Failed(failure);
    }
    CarrySubmission(http, submission, std::move(done));
  });
}

}  // namespace hollowmere
