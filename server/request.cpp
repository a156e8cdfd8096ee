/*
 * Decides which requests carry a form body, and gathers body and query values into one cached
 * parameter map.
 */
#include "server/request.h"

#include "server/form.h"

namespace notesd::server {

bool takesFormBody(const RequestHead& head) {
  const bool method = head.method == "POST" || head.method == "PUT" || head.method == "PATCH";
  return method && isUrlEncodedForm(head.header("Content-Type").value_or(""));
}

const Params& Request::params() {
  if (params_) return *params_;
  params_.emplace();
  bool whole = true;
  if (form_ != nullptr) {
    // A text of exactly kMaxFormBody bytes is still split.
    if (form_->outcome != BodyOutcome::kWhole || form_->text.size() > kMaxFormBody) {
      whole = false;
    } else {
      whole = splitForm(form_->text, *params_);
    }
  }
  Params query;
  // The query is split even when the body failed, and its success never resets whole to true.
  if (!splitForm(head_.raw_query, query)) whole = false;
  params_->append(query);
  gathered_whole_ = whole;
  return *params_;
}

}  // namespace notesd::server
