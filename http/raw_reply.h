// Raw replies: the fixed bytes written straight on a connection for a request
// that cannot be read, bypassing routing and reply framing. Each is a status
// line, exactly the headers "Content-Type: text/plain; charset=utf-8" and
// "Connection: close" (no Date, no Content-Length), an empty line and a short
// body; the connection is closed after it. The returned views point into
// static storage that lives for the whole process. Safe to call from any
// thread.
#pragma once

#include <string_view>

#include "http/request_head.h"

namespace notesd::http {

// The raw reply for a parse error of parseHead; empty for kNone.
std::string_view rawReply(HeadError error);

// The raw reply for a head that does not end within kHeadLimit bytes.
std::string_view rawReply431();

}  // namespace notesd::http
