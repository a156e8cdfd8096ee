// The head parser. findHeadEnd is checked against a line-by-line search for
// the first empty line, under a limit picked from the input and while the
// bytes arrive in pieces. A head it accepts must keep every promise of
// RequestHead (token method, path and query cut from the target, token
// names, trimmed values free of control bytes, no folded line, one Host,
// framing that agrees with the headers), and written out again plainly it
// must parse to the same head. Bytes with no end of head are always refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/raw_reply.h"
#include "http/request_head.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using notesd::fuzz::check;
using notesd::fuzz::Exact;
using notesd::fuzz::Random;
using namespace notesd::http;

// Length through the first empty line ("" or a lone CR), if there is one.
std::optional<std::size_t> referenceEnd(std::string_view bytes) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(pos, lf - pos);
    // The line excludes its LF, hence the + 1. In "a\r\n\r\nb" the first line is "a\r", the next
    // starts at 3 and is "\r" with its LF at 4, so the length is 5. An empty line at the very
    // start counts too.
    if (line.empty() || line == "\r") return lf + 1;
    pos = lf + 1;
  }
}

void checkHeadEnd(std::string_view all, Random& random) {
  const std::optional<std::size_t> end = referenceEnd(all);
  const HeadEnd whole = findHeadEnd(all);
  if (end) {
    check(whole.scan == HeadScan::kComplete && whole.length == *end, "head end missed");
  } else {
    // With no end found, the length reported is the whole size, the offset from which a later scan
    // may resume.
    check(whole.scan == HeadScan::kNeedMore && whole.length == all.size(), "no end, no need-more");
  }

  // The + 2 keeps the bound above zero for empty input and lets the limit go past the input's
  // size.
  const std::size_t limit = 1 + random.below(all.size() + 2);
  const HeadEnd limited = findHeadEnd(all, limit);
  // The limit is inclusive: an end at 10 is found under a limit of 10, while under 9 the scan must
  // report kTooLarge with length 0.
  if (end && *end <= limit) {
    check(limited.scan == HeadScan::kComplete && limited.length == *end, "end within the limit");
  } else if (all.size() >= limit) {
    check(limited.scan == HeadScan::kTooLarge && limited.length == 0, "limit not enforced");
  } else {
    check(limited.scan == HeadScan::kNeedMore, "short of the limit, need more");
  }

  // The bytes arrive in pieces; each scan resumes where the last stopped.
  std::size_t have = 0;
  std::size_t from = 0;
  while (have < all.size()) {
    have += 1 + random.below(std::min<std::size_t>(all.size() - have, 64));
    const Exact prefix(all.substr(0, have));
    const HeadEnd step = findHeadEnd(prefix.view(), kHeadLimit, from);
    if (end && *end <= have) {
      check(step.scan == HeadScan::kComplete && step.length == *end, "resumed scan missed end");
      break;
    }
    check(step.scan == HeadScan::kNeedMore && step.length <= have, "resumed scan went wrong");
    // The returned length becomes the next starting offset, which is why it was checked against
    // the bytes at hand. Resuming there must not lose an end split between pieces, such as
    // "\r\n\r" followed by "\n".
    from = step.length;
  }
}

// Taking the byte as unsigned makes values from 0x80 up fail every range instead of comparing as
// negative.
bool isTchar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 &&
          std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

// The emptiness test is needed because all_of is true for an empty range.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar(c); });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<HeaderField> fieldsOf(const RequestHead& head) {
  std::vector<HeaderField> fields;
  for (const HeaderField& field : head.fields()) fields.push_back(field);
  return fields;
}

std::size_t count(const RequestHead& head, std::string_view name) {
  std::size_t n = 0;
  for (const HeaderField& field : head.fields()) n += sameIgnoringCase(field.name, name) ? 1 : 0;
  return n;
}

// Fields of the same name are searched in turn, each split at commas and each item trimmed and
// compared whole. An empty item counts, so "a,,b" or an empty value holds the token "".
bool naiveHasToken(const RequestHead& head, std::string_view name, std::string_view token) {
  for (const HeaderField& field : head.fields()) {
    if (!sameIgnoringCase(field.name, name)) continue;
    std::string_view list = field.value;
    for (;;) {
      const std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (sameIgnoringCase(item, token)) return true;
      // Leaving only after the comparison lets the last item, which no comma follows, be tested as
      // well.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

void checkAccepted(const RequestHead& head) {
  check(isToken(head.method), "method not a token");
  check(!head.target.empty(), "empty target");
  for (char c : head.target) {
    const auto u = static_cast<unsigned char>(c);
    check(u > 0x20 && u != 0x7F, "space or control byte in the target");
  }
  if (head.target == "*") check(head.path == "*", "the target * has the path *");
  if (head.path != "*") check(head.path.empty() || head.path[0] == '/', "path without a slash");
  // An empty query does not tell whether the target had a '?', so only a non-empty one is
  // compared. It starts after the first '?': "/a?b?c" has the query "b?c".
  if (!head.raw_query.empty()) {
    const std::size_t q = head.target.find('?');
    check(q != std::string::npos && head.target.substr(q + 1) == head.raw_query,
          "query is not the text after the first ?");
  }
  // A head flagged pri_preface is exempt here and from the Host requirement below.
  check(head.major == 1 || head.pri_preface, "a version other than 1.x accepted");
  // Walks the raw lines, since a fold shows only as a space or tab at the start of a line. The
  // step is the jump past each LF, and an empty block runs no round.
  for (std::size_t at = 0; at < head.header_lines.size();) {
    check(head.header_lines[at] != ' ' && head.header_lines[at] != '\t', "folded line accepted");
    const std::size_t lf = head.header_lines.find('\n', at);
    check(lf != std::string_view::npos, "header line without LF");
    at = lf + 1;
  }
  for (const HeaderField& field : head.fields()) {
    check(isToken(field.name), "header name not a token");
    for (char c : field.value) {
      const auto u = static_cast<unsigned char>(c);
      check(u == '\t' || (u >= 0x20 && u != 0x7F), "control byte in a header value");
    }
    // front() and back() must not be called on an empty value, which is itself allowed.
    if (!field.value.empty()) {
      check(field.value.front() != ' ' && field.value.front() != '\t' &&
                field.value.back() != ' ' && field.value.back() != '\t',
            "header value not trimmed");
    }
  }
  check(count(head, "host") <= 1, "several Host headers accepted");
  if (head.atLeast11() && head.method != "CONNECT" && !head.pri_preface) {
    check(count(head, "host") == 1, "HTTP/1.1 without Host accepted");
  }
  switch (head.framing) {
    case BodyFraming::kChunked:
      // The count is tested before header() is dereferenced, so the optional is known to hold a
      // value by then.
      check(head.atLeast11() && count(head, "transfer-encoding") == 1 &&
                sameIgnoringCase(*head.header("transfer-encoding"), "chunked") &&
                count(head, "content-length") == 0,
            "chunked framing without one chunked coding alone");
      break;
    case BodyFraming::kLength:
      // Zero is excluded, so "Content-Length: 0" has to be reported as kNone, whose case below
      // expects a length of 0.
      check(head.content_length > 0 &&
                head.content_length <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
            "length framing with a length out of range");
      // Every Content-Length field is compared, so repeated ones must agree in value. Leading
      // zeros are stripped down to one digit: "007" becomes "7" and matches a length of 7, and
      // "000" becomes "0".
      for (const HeaderField& f : head.fields()) {
        if (!sameIgnoringCase(f.name, "content-length")) continue;
        std::string_view digits = f.value;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        check(digits == std::to_string(head.content_length), "Content-Length read wrongly");
      }
      break;
    case BodyFraming::kNone:
      check(head.content_length == 0, "no framing, but a length");
      break;
  }
  // The converse of the kChunked case: from HTTP/1.1 on, a Transfer-Encoding header must lead to
  // chunked framing. Older versions are not held to this.
  if (head.atLeast11() && count(head, "transfer-encoding") > 0) {
    check(head.framing == BodyFraming::kChunked, "a coding other than chunked accepted");
  }
  // Names the head lacks leave first empty, so header() must then return no value. "host" and
  // "HOST" must find the same field.
  for (std::string_view name : {"host", "HOST", "content-length", "x", "expect"}) {
    std::optional<std::string_view> first;
    for (const HeaderField& f : head.fields()) {
      if (sameIgnoringCase(f.name, name)) {
        first = f.value;
        break;
      }
    }
    check(head.header(name) == first, "header() is not the first value");
  }
  // The two sides spell the header names in different case, which tests that hasToken ignores it.
  // The empty token tests how empty list items are treated.
  for (std::string_view token : {"close", "keep-alive", "100-continue", ""}) {
    check(head.hasToken("Connection", token) == naiveHasToken(head, "connection", token) &&
              head.hasToken("expect", token) == naiveHasToken(head, "Expect", token),
          "hasToken differs from a plain split");
  }
}

// The accepted head written out plainly: one line per field, CRLF.
std::string rewrite(const RequestHead& head) {
  std::string out = std::string(head.method) + " " + std::string(head.target) + " HTTP/" +
                    std::to_string(head.major) + "." + std::to_string(head.minor) + "\r\n";
  // No space follows the colon, so "x:  1" is written as "x:1". This loses nothing because
  // checkAccepted, which runs first, requires trimmed values.
  for (const HeaderField& field : head.fields()) {
    out.append(field.name).append(":").append(field.value).append("\r\n");
  }
  return out + "\r\n";
}

void checkRewritten(const RequestHead& head) {
  const Exact bytes(rewrite(head));
  const ParsedHead again = parseHead(bytes.view());
  check(again.error == HeadError::kNone, "rewritten head refused");
  const RequestHead& h = again.head;
  const std::vector<HeaderField> fields = fieldsOf(head);
  const std::vector<HeaderField> fields_again = fieldsOf(h);
  // The raw header_lines are left out of the comparison, since rewriting may change spacing and
  // line ends. Names and values must match byte for byte, case included.
  bool same = h.method == head.method && h.target == head.target && h.major == head.major &&
              h.minor == head.minor && h.path == head.path && h.raw_query == head.raw_query &&
              h.framing == head.framing && h.content_length == head.content_length &&
              h.pri_preface == head.pri_preface && fields.size() == fields_again.size();
  // same already covers equal field counts, so testing it first keeps the index into fields_again
  // in range.
  for (std::size_t i = 0; same && i < fields.size(); ++i) {
    same = fields[i].name == fields_again[i].name && fields[i].value == fields_again[i].value;
  }
  check(same, "rewritten head parses to another head");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Exact input(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view all = input.view();
  // The random choices are seeded from the input bytes, so replaying a file repeats the same limit
  // and cuts.
  Random random(all);
  checkHeadEnd(all, random);

  const HeadEnd end = findHeadEnd(all);
  if (end.scan != HeadScan::kComplete) {
    check(parseHead(all).error == HeadError::kBadRequest, "bytes without an end accepted");
    return 0;
  }
  // Only the bytes through the empty line are parsed; whatever follows the head is left out.
  const Exact head_bytes(all.substr(0, end.length));
  const ParsedHead parsed = parseHead(head_bytes.view());
  if (parsed.error == HeadError::kNone) {
    checkAccepted(parsed.head);
    checkRewritten(parsed.head);
  } else {
    // A refused head is still useful input: its error must map to a reply that opens with a status
    // line.
    check(rawReply(parsed.error).starts_with("HTTP/1.1 "), "raw reply without a status line");
  }
  return 0;
}
