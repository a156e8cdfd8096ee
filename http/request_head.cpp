#include "http/request_head.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/byte_class.h"
#include "base/hex.h"
#include "base/percent.h"
#include "base/trim.h"

namespace notesd::http {
namespace {

// Letters and digits of the version, the scheme and Content-Length.
bool isLetter(char c) { return base::isByteOf(c, base::kLetterByte); }
bool isDigit(char c) { return base::isByteOf(c, base::kDigitByte); }

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return base::isByteOf(c, base::kTokenByte); });
}

// The line ending at the LF at `lf` is empty when nothing but an optional CR
// lies between it and the previous LF (or the start of the buffer).
bool endsEmptyLine(std::string_view bytes, std::size_t lf) {
  if (lf == 0 || bytes[lf - 1] == '\n') return true;
  return bytes[lf - 1] == '\r' && (lf == 1 || bytes[lf - 2] == '\n');
}

// Cuts the next line off `rest` into `line`, without its LF and one CR before
// it. False when no LF is left.
bool nextLine(std::string_view& rest, std::string_view& line) {
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return true;
}

// "HTTP/" digit "." digit, exactly; 1.0 and 1.1 are the usual cases of it.
bool parseVersion(std::string_view version, RequestHead& head) {
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return false;
  }
  head.major = version[5] - '0';
  head.minor = version[7] - '0';
  return true;
}

// [userinfo "@"] host [":" port], where host is an IP literal in brackets or
// a registered name with escapes, and port is digits only, possibly none.
bool isValidAuthority(std::string_view authority) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    authority.remove_prefix(close + 1);
  } else {
    std::size_t i = 0;
    while (i < authority.size()) {
      if (authority[i] == '%') {
        if (i + 2 >= authority.size() || !base::isHexDigit(authority[i + 1]) ||
            !base::isHexDigit(authority[i + 2])) {
          return false;
        }
        i += 3;
      } else if (base::isByteOf(authority[i], base::kHostNameByte)) {
        ++i;
      } else {
        break;
      }
    }
    authority.remove_prefix(i);
  }
  if (authority.empty()) return true;
  if (authority.front() != ':') return false;
  authority.remove_prefix(1);
  return std::all_of(authority.begin(), authority.end(), isDigit);
}

// The position of the ":" that ends a leading URL scheme (a letter, then
// letters, digits, "+", "-", "."), or 0 when the text does not start with one.
std::size_t schemeEnd(std::string_view text) {
  if (text.empty() || !isLetter(text.front())) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Splits head.target into path and raw query. False when the target is
// malformed.
bool parseTarget(RequestHead& head) {
  const std::string_view target = head.target;
  if (target.empty() || !std::all_of(target.begin(), target.end(),
                                     [](char c) { return base::isByteOf(c, base::kTargetByte); })) {
    return false;
  }
  if (target == "*") {
    head.path = target;
    return true;
  }
  // A CONNECT target names the host and port to tunnel to; it has no path.
  if (head.method == "CONNECT" && target.front() != '/') return isValidAuthority(target);

  std::string_view before_query = target;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    head.raw_query = target.substr(q + 1);
    before_query = target.substr(0, q);
  }
  std::string_view path;
  if (const std::size_t colon = schemeEnd(before_query); colon != 0) {
    std::string_view rest = before_query.substr(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      if (!isValidAuthority(rest.substr(0, slash))) return false;
      if (slash != std::string_view::npos) path = rest.substr(slash);
    } else if (rest.starts_with('/')) {
      path = rest;
    }  // else an opaque target such as "a:b": no path
  } else {
    if (!before_query.starts_with('/')) return false;
    path = before_query;
  }
  if (!base::hasValidEscapes(path)) return false;
  head.path = path;
  return true;
}

// Request line: method SP target SP version, split at the first two spaces.
HeadError readRequestLine(std::string_view line, RequestHead& head) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeadError::kBadRequest;
  const std::string_view rest = line.substr(sp1 + 1);
  const std::size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return HeadError::kBadRequest;
  head.method = line.substr(0, sp1);
  head.target = rest.substr(0, sp2);
  if (!isToken(head.method)) return HeadError::kBadRequest;
  if (!parseVersion(rest.substr(sp2 + 1), head)) return HeadError::kBadRequest;
  return parseTarget(head) ? HeadError::kNone : HeadError::kBadRequest;
}

// Header lines up to the empty line: each must hold a ":"; names are judged
// later. A line starting with SP or HT (an obsolete folding) is refused.
HeadError readHeaderLines(std::string_view rest, RequestHead& head) {
  const std::string_view all = rest;
  std::string_view line;
  for (;;) {
    const std::size_t before = all.size() - rest.size();
    if (!nextLine(rest, line)) break;
    if (line.empty()) {
      head.header_lines = all.substr(0, before);
      return HeadError::kNone;
    }
    if (base::isSpaceOrTab(line.front())) return HeadError::kBadRequest;
    if (line.find(':') == std::string_view::npos) return HeadError::kBadRequest;
  }
  return HeadError::kBadRequest;  // the bytes did not end in an empty line
}

std::size_t countHeaders(const RequestHead& head, std::string_view name) {
  std::size_t count = 0;
  for (const HeaderField& field : head.fields()) count += base::equalsIgnoreCase(field.name, name);
  return count;
}

// Decimal digits only, at most 2^63-1.
bool parseContentLength(std::string_view text, std::uint64_t& length) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec == std::errc() && end == text.data() + text.size() &&
         length <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Transfer-Encoding (HTTP/1.1 and later only) and Content-Length. A body
// whose length two headers could read differently is refused, so that no
// proxy in front of us can split requests another way than we do.
HeadError decideFraming(RequestHead& head) {
  const bool has_length = countHeaders(head, "content-length") != 0;
  if (head.atLeast11()) {
    const std::size_t codings = countHeaders(head, "transfer-encoding");
    if (codings > 1) return HeadError::kNotImplementedTE;
    if (codings == 1) {
      if (!base::equalsIgnoreCase(*head.header("transfer-encoding"), "chunked")) {
        return HeadError::kNotImplementedTE;
      }
      if (has_length) return HeadError::kBadRequest;
      head.framing = BodyFraming::kChunked;
      return HeadError::kNone;
    }
  }
  if (!has_length) return HeadError::kNone;
  std::optional<std::string_view> first;
  for (const HeaderField& field : head.fields()) {
    if (!base::equalsIgnoreCase(field.name, "content-length")) continue;
    if (first && field.value != *first) return HeadError::kBadRequest;
    first = field.value;
  }
  std::uint64_t length = 0;
  if (!parseContentLength(*first, length)) return HeadError::kBadRequest;
  head.content_length = length;
  head.framing = length == 0 ? BodyFraming::kNone : BodyFraming::kLength;
  return HeadError::kNone;
}

HeadError checkHost(const RequestHead& head) {
  const std::optional<std::string_view> host = head.header("host");
  if (!host) {
    const bool needed = head.atLeast11() && head.method != "CONNECT" && !head.pri_preface;
    return needed ? HeadError::kMissingHost : HeadError::kNone;
  }
  const bool clean = std::all_of(host->begin(), host->end(),
                                 [](char c) { return base::isByteOf(c, base::kHostHeaderByte); });
  return clean ? HeadError::kNone : HeadError::kMalformedHost;
}

HeadError checkFields(const RequestHead& head) {
  for (const HeaderField& field : head.fields()) {
    if (!isToken(field.name)) return HeadError::kInvalidHeaderName;
    const bool clean = std::all_of(field.value.begin(), field.value.end(), [](char c) {
      return base::isByteOf(c, base::kHeaderValueByte);
    });
    if (!clean) return HeadError::kInvalidHeaderValue;
  }
  return HeadError::kNone;
}

}  // namespace

HeadEnd findHeadEnd(std::string_view buffered, std::size_t limit, std::size_t from) {
  // Only the first `limit` bytes may hold the end; nothing past them is read.
  const std::size_t scan_end = std::min(buffered.size(), limit);
  std::size_t pos = std::min(from, scan_end);
  while (pos < scan_end) {
    const void* hit = std::memchr(buffered.data() + pos, '\n', scan_end - pos);
    if (hit == nullptr) break;
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - buffered.data());
    if (endsEmptyLine(buffered, lf)) return {HeadScan::kComplete, lf + 1};
    pos = lf + 1;
  }
  if (buffered.size() >= limit) return {HeadScan::kTooLarge, 0};
  return {HeadScan::kNeedMore, scan_end};
}

void HeaderFields::Iterator::advance() {
  std::string_view line;
  done_ = !nextLine(rest_, line) || line.empty();
  if (done_) return;
  const std::size_t colon = line.find(':');
  field_.name = line.substr(0, colon);
  field_.value = base::trimSpaceAndTab(line.substr(colon + 1));
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const HeaderField& field : fields()) {
    if (base::equalsIgnoreCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

bool RequestHead::hasToken(std::string_view name, std::string_view token) const {
  for (const HeaderField& field : fields()) {
    if (base::equalsIgnoreCase(field.name, name) && base::listHasToken(field.value, token))
      return true;
  }
  return false;
}

ParsedHead parseHead(std::string_view text) {
  ParsedHead parsed{HeadError::kNone, {}};
  RequestHead& head = parsed.head;
  std::string_view rest = text;
  std::string_view line;
  if (!nextLine(rest, line)) {
    parsed.error = HeadError::kBadRequest;
    return parsed;
  }
  parsed.error = readRequestLine(line, head);
  if (parsed.error == HeadError::kNone) parsed.error = readHeaderLines(rest, head);
  if (parsed.error != HeadError::kNone) return parsed;

  head.pri_preface = head.method == "PRI" && head.target == "*" && head.major == 2 &&
                     head.minor == 0 && head.header_lines.empty();
  if (countHeaders(head, "host") > 1) {
    parsed.error = HeadError::kBadRequest;
    return parsed;
  }
  parsed.error = decideFraming(head);
  if (parsed.error != HeadError::kNone) return parsed;
  // Of version 2 only the opening of the HTTP/2 preface is read, and only to
  // be turned away by the route table.
  const bool served = head.major == 1 || head.pri_preface;
  if (!served) {
    parsed.error = HeadError::kVersion;
    return parsed;
  }
  parsed.error = checkHost(head);
  if (parsed.error == HeadError::kNone) parsed.error = checkFields(head);
  return parsed;
}

}  // namespace notesd::http
