// /new, /remove and /replace on the wire, each checked through the database
// as well as the reply.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/test_service.h"

namespace notesd::endpoints {
namespace {

using testing::exchange;
using testing::TestService;
using Rows = std::vector<std::vector<std::string>>;

// Status line and body of the reply to a GET of the target.
struct Answer {
  // The status line without its line end, or "no reply" when the header block never ended.
  std::string status;
  std::string body;
};

// The target goes out as written, so a caller must percent-encode it. "Connection: close" asks the
// server to end the connection after this one reply.
Answer call(const TestService& service, std::string_view target) {
  std::string reply =
      exchange(service.port(),
               "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t line_end = reply.find("\r\n");
  std::size_t start = reply.find("\r\n\r\n");
  // Without the blank line there is no complete reply. "no reply" matches no expected status, and
  // the body then holds whatever did arrive, for the failure message. When the blank line is
  // found, line_end is valid too, since the blank line contains a line end itself.
  if (start == std::string::npos) return {"no reply", reply};
  return {reply.substr(0, line_end), reply.substr(start + 4)};
}

// Accepts the text form of a version 1 UUID: 36 characters, lower-case hex digits, dashes at 8,
// 13, 18 and 23.
bool isNoteId(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    // One comparison refuses both a missing dash and a dash in the wrong place.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Character 14 is the version digit. Character 19 holds the variant in its top bits, binary 10,
  // which leaves 8, 9, a and b.
  return text[14] == '1' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST(New, MissingParametersAre400AndMintNothing) {
  TestService service;
  // The last target has two parameters, but misspelled names count as missing.
  for (const char* target : {"/new", "/new?user=a", "/new?data=b", "/new?usr=a&dat=b"}) {
    SCOPED_TRACE(target);
    Answer answer = call(service, target);
    EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answer.body, "This endpoint requires parameters 'user' and 'data'");
  }
  EXPECT_TRUE(service.rows().empty());
}

TEST(New, StoresTheNoteUnderTheIdItAnswers) {
  TestService service;
  // An empty value counts as present, and the first of two equal names wins. "%26" is decoded only
  // after the query is split, so it ends up inside the data as "x&y".
  struct Case {
    const char* target;
    const char* data;
  } cases[] = {
      {"/new?user=ann&data=hi", "hi"},
      {"/new?user=&data=", ""},
      {"/new?user=ann&data=first&data=second", "first"},
      {"/new?user=a%00b&data=x%26y", "x&y"},
  };
  std::size_t expected_rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer answer = call(service, c.target);
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(isNoteId(answer.body)) << answer.body;
    Rows rows = service.rows();
    // The service lives through all cases, so rows add up; the increment demands exactly one new
    // row for each request.
    ASSERT_EQ(rows.size(), ++expected_rows);
    EXPECT_EQ(rows.back()[0], answer.body);
    EXPECT_EQ(rows.back()[2], c.data);
  }
  // Row 3 comes from the fourth case. The explicit length 3 keeps the NUL byte, where a plain C
  // string would compare as "a".
  EXPECT_EQ(service.rows()[3][1], std::string("a\0b", 3));
  // The listing shows the note under the same id.
  Answer listed = call(service, "/get?user=ann");
  // Searched for, not compared whole, because ann also owns the note "first" by now.
  EXPECT_NE(listed.body.find("[\"" + service.rows()[0][0] + "\",\"hi\"]"), std::string::npos);
}

TEST(New, IdenticalRequestsStoreTwoNotes) {
  TestService service;
  Answer first = call(service, "/new?user=ann&data=same");
  Answer second = call(service, "/new?user=ann&data=same");
  EXPECT_NE(first.body, second.body);
  // The last dash is at 23, so the text from 24 on is the 12-digit node. It stays the same while
  // the ids as a whole differ.
  EXPECT_EQ(first.body.substr(24), second.body.substr(24)) << "one node for the process";
  EXPECT_EQ(service.rows(), (Rows{{first.body, "ann", "same"}, {second.body, "ann", "same"}}));
}

TEST(Remove, MissingParametersAre400AndTouchNothing) {
  TestService service;
  // Gives the refused requests a note they could wrongly delete.
  testing::execSql(service.dbPath(), "INSERT INTO notes VALUES('n1','ann','keep')");
  for (const char* target : {"/remove", "/remove?user=ann", "/remove?id=n1"}) {
    SCOPED_TRACE(target);
    Answer answer = call(service, target);
    EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answer.body, "This endpoint requires parameters 'user' and 'id'");
  }
  EXPECT_EQ(service.rows().size(), 1u);
}

TEST(Remove, DeletesOnlyTheUsersNote) {
  TestService service;
  testing::execSql(service.dbPath(),
                   "INSERT INTO notes VALUES('n1','ann','a'),('n2','ann','b'),('n1','bob','c')");
  // Each case starts from the rows the previous one left. The id n1 belongs to both ann and bob,
  // so a deletion must match user and id together. Bob asking for ann's n2 changes nothing, and
  // the repeated last request shows that removing an absent note still answers OK.
  struct Case {
    const char* target;
    Rows left;
  } cases[] = {
      {"/remove?user=ann&id=none", {{"n1", "ann", "a"}, {"n2", "ann", "b"}, {"n1", "bob", "c"}}},
      {"/remove?user=bob&id=n2", {{"n1", "ann", "a"}, {"n2", "ann", "b"}, {"n1", "bob", "c"}}},
      {"/remove?user=ann&id=n1", {{"n2", "ann", "b"}, {"n1", "bob", "c"}}},
      {"/remove?user=ann&id=n1", {{"n2", "ann", "b"}, {"n1", "bob", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer answer = call(service, c.target);
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, "OK");
    EXPECT_EQ(service.rows(), c.left);
  }
}

TEST(Replace, MissingParametersAre400AndTouchNothing) {
  TestService service;
  testing::execSql(service.dbPath(), "INSERT INTO notes VALUES('n1','ann','keep')");
  // Each target lacks at least one of the three parameters, and the stored row must keep its old
  // text.
  for (const char* target : {"/replace", "/replace?data=x&id=n1", "/replace?user=ann&id=n1",
                             "/replace?user=ann&data=x", "/replace?id=n1"}) {
    SCOPED_TRACE(target);
    Answer answer = call(service, target);
    EXPECT_EQ(answer.status, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answer.body, "This endpoint requires parameters 'user', 'data' and 'id'");
  }
  EXPECT_EQ(service.rows(), (Rows{{"n1", "ann", "keep"}}));
}

TEST(Replace, LeavesExactlyOneNoteWithTheNewText) {
  TestService service;
  testing::execSql(service.dbPath(),
                   "INSERT INTO notes VALUES('n1','ann','old'),('n1','bob','other')");
  // The rows carry over from case to case. Ann's note moves behind bob's in the first case, so a
  // replaced note takes the place of a newly stored one. An id that is not there yet adds a note,
  // and the plus signs in it arrive as spaces.
  struct Case {
    const char* target;
    Rows after;
  } cases[] = {
      {"/replace?user=ann&id=n1&data=new", {{"n1", "bob", "other"}, {"n1", "ann", "new"}}},
      {"/replace?user=ann&id=n1&data=", {{"n1", "bob", "other"}, {"n1", "ann", ""}}},
      {"/replace?user=ann&id=not+an+id&data=added",
       {{"n1", "bob", "other"}, {"n1", "ann", ""}, {"not an id", "ann", "added"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer answer = call(service, c.target);
    EXPECT_EQ(answer.body, "OK");
    EXPECT_EQ(service.rows(), c.after);
  }
  // Bob's note has the id n1 as well and must not show up in ann's listing.
  EXPECT_EQ(call(service, "/get?user=ann").body, R"([["n1",""],["not an id","added"]])");
  // An empty text is stored as text, never as NULL.
  EXPECT_EQ(testing::querySql(service.dbPath(),
                              "SELECT typeof(data) FROM notes WHERE id='n1' "
                              "AND user='ann'"),
            (Rows{{"text"}}));
}

}  // namespace
}  // namespace notesd::endpoints
