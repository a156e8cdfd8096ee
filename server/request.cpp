#include "server/request.h"

#include <string>

#include "server/form.h"

namespace notesd::server {
namespace {

bool takesBodyValues(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

const Params& Request::params() {
  if (params_) return *params_;
  params_.emplace();
  bool whole = true;
  if (takesBodyValues(head_.method) &&
      isUrlEncodedForm(head_.header("Content-Type").value_or(""))) {
    // Read one byte past the limit to tell "exactly 10 MiB" from "more".
    std::string text;
    BodyRead r = BodyRead::kData;
    while (r == BodyRead::kData && text.size() <= kMaxFormBody) {
      r = body_.read(text, kMaxFormBody + 1 - text.size());
    }
    if (r == BodyRead::kError || text.size() > kMaxFormBody) {
      whole = false;
    } else {
      whole = splitForm(text, *params_);
    }
  }
  Params query;
  if (!splitForm(head_.raw_query, query)) whole = false;
  params_->append(query);
  gathered_whole_ = whole;
  return *params_;
}

}  // namespace notesd::server
