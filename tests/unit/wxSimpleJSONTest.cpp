/*
 * Checks the reading of JSON text through handles. ParseDocument gives a handle for the whole
 * value, Member steps into an object, and AsText gives a string's text or the default passed in. A
 * failed parse or a missing member also gives a handle, one whose Exists is false, so calls can be
 * chained without a check at each step. GetLastError tells why a parse failed and is empty after a
 * good one.
 */
#include <gtest/gtest.h>

#include "service/wxSimpleJSON.h"

namespace {

// For text without a zero byte, which would end it here. It must be valid UTF-8, because FromUTF8
// turns anything else into an empty string.
wxSimpleJSON::Ptr Parse(const char* utf8) {
  return wxSimpleJSON::ParseDocument(wxString::FromUTF8(utf8), true, wxConvUTF8);
}

// The default is a text that no document here contains, which keeps "no text" apart from an empty
// string.
wxString Text(const wxSimpleJSON::Ptr& value) {
  return value->AsText("<default>", wxConvUTF8);
}

} // namespace

TEST(SimpleJson, MembersAreFoundWithoutRegardToCaseFirstMatchWinning) {
  auto document = Parse(R"({"Login_URL": "https://x/", "session_id": "a", "SESSION_ID": "b"})");
  ASSERT_TRUE(document->Exists());
  EXPECT_TRUE(document->GetLastError().empty());
  EXPECT_EQ(Text(document->Member("login_url")), "https://x/");
  // Spelled like neither of the two keys, so the order in the document decides and not an exact
  // match.
  EXPECT_EQ(Text(document->Member("Session_Id")), "a");
  EXPECT_FALSE(document->Member("error")->Exists());
  EXPECT_EQ(Text(document->Member("error")), "<default>");
}

TEST(SimpleJson, OnlyStringsHaveText) {
  auto document = Parse(R"({"number": 42, "float": 1.5, "true": true, "null": null, "list": ["a"],
                            "object": {"a": "b"}, "empty": "", "text": "Zürich \u6771\u4eac"})");
  for (const char* name : {"number", "float", "true", "null", "list", "object"}) {
    EXPECT_TRUE(document->Member(name)->Exists()) << name;
    EXPECT_EQ(Text(document->Member(name)), "<default>") << name;
  }
  EXPECT_EQ(Text(document->Member("empty")), "");
  EXPECT_EQ(Text(document->Member("text")), wxString::FromUTF8("Zürich 東京"));
  EXPECT_EQ(Text(document), "<default>");
}

TEST(SimpleJson, MembersOfAnythingButAnObjectAreEmpty) {
  // Arrays are not searched, neither for a string equal to the name nor for an object that has
  // such a member.
  for (const char* text : {R"("login_url")", R"(["login_url"])", R"([{"login_url": "x"}])", "7", "null"}) {
    auto document = Parse(text);
    ASSERT_TRUE(document->Exists()) << text;
    EXPECT_FALSE(document->Member("login_url")->Exists()) << text;
  }
  auto nested = Parse(R"({"a": {"b": "c"}})");
  EXPECT_EQ(Text(nested->Member("a")->Member("b")), "c");
  // Going on from an empty handle stays empty.
  EXPECT_FALSE(nested->Member("x")->Member("b")->Exists());
  EXPECT_FALSE(Parse("{")->Member("a")->Exists());
}

TEST(SimpleJson, WhiteSpaceMayFollowTheValueButNothingElse) {
  const struct {
    const char* text;
    bool parses;
  } cases[] = {
      {"{\"status\": \"valid\"}\n", true},
      {" \r\n\t{\"status\": \"valid\"} \r\n\t", true},
      {"{\"status\": \"valid\"}{\"status\": \"valid\"}", false},
      {"{\"status\": \"valid\"} x", false},
      {"\"a\" \"b\"", false},
      {"", false},
      {"   ", false},
      {"error|Unknown user", false},
  };
  for (const auto& c : cases) {
    auto document = Parse(c.text);
    EXPECT_EQ(document->Exists(), c.parses) << c.text;
    EXPECT_EQ(document->GetLastError().empty(), c.parses) << c.text;
  }
  // A zero byte is not the end of the text.
  const wxString withZero = wxString::FromUTF8("{}\0{}", 5);
  // Makes sure that the zero byte got through the conversion. If the text had been cut to "{}", it
  // would parse and the next check would fail for the wrong reason.
  ASSERT_EQ(withZero.length(), 5u);
  EXPECT_FALSE(wxSimpleJSON::ParseDocument(withZero, true, wxConvUTF8)->Exists());
}

TEST(SimpleJson, ParseErrorsNameLineColumnTheLineAndWhereItWentWrong) {
  // Lines and columns count from 1. In the first case the third line has two blanks, "x" with its
  // quotes in columns 3 to 5 and another blank, so the 1 is in column 7. For "tru" the column is
  // that of the word's first letter, not of the place where it stops matching. Both quotations end
  // with the line.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\n  \"status\": \"valid\",\n  \"x\" 1\n}",
       "JSON parsing error at line 3, column 7.\n\nfull line:\n  \"x\" 1\n\nstart of error:\n1"},
      {"{\"status\": \"valid\"} trailing\nnext line",
       "JSON parsing error at line 1, column 21.\n\nfull line:\n{\"status\": \"valid\"} trailing\n\n"
       "start of error:\ntrailing"},
      {"", "JSON parsing error at line 1, column 1.\n\nfull line:\n\n\nstart of error:\n"},
      {"{\"a\": tru}", "JSON parsing error at line 1, column 7.\n\nfull line:\n{\"a\": tru}\n\nstart of error:\ntru}"},
      // Columns count characters, not bytes.
      {"{\"ä\": \"ö\" x}", "JSON parsing error at line 1, column 11.\n\nfull line:\n{\"ä\": \"ö\" x}\n\n"
                           "start of error:\nx}"},
  };
  for (const auto& c : cases) {
    auto document = Parse(c.text);
    EXPECT_FALSE(document->Exists()) << c.text;
    EXPECT_EQ(document->GetLastError(), wxString::FromUTF8(c.error)) << c.text;
  }
}

TEST(SimpleJson, AMemberKeepsItsDocumentAlive) {
  wxSimpleJSON::Ptr member;
  {
    // This handle goes away with the block and leaves member as the only one.
    auto document = Parse(R"({"session_id": "0123456789abcdef"})");
    member = document->Member("session_id");
  }
  // Under the sanitizer build a freed tree would be reported here.
  EXPECT_EQ(Text(member), "0123456789abcdef");
}
