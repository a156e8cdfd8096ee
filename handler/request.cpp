#include "handler/request.h"

#include "http/form.h"

namespace notesd::handler {

bool takesFormBody(const http::RequestHead& head) {
  const bool method = head.method == "POST" || head.method == "PUT" || head.method == "PATCH";
  return method && http::isUrlEncodedForm(head.header("Content-Type").value_or(""));
}

const Params& Request::params() {
  if (params_) return *params_;
  std::optional<std::string_view> body;
  bool whole = true;
  if (form_ != nullptr) {
    // A body over the limit, or one that could not be read, gives no values.
    if (!form_->whole || form_->text.size() > kMaxFormBody) {
      whole = false;
    } else {
      body = form_->text;
    }
  }
  params_.emplace(body, head_.raw_query);
  gathered_whole_ = whole && params_->whole();
  return *params_;
}

}  // namespace notesd::handler
