/*
 * Checks the two-line credentials format, user name first and password second, through
 * ParseCredentials, and the report of a missing file through ReadCredentialsFile.
 */
#include <gtest/gtest.h>

#include "Credentials.h"

using engine::Credentials;
using engine::ParseCredentials;

TEST(Credentials, Accepted) {
  struct Case {
    const char* what;
    // The byte-order mark must not become part of the user name. An empty password is accepted,
    // whereas an empty user name is refused in the next test.
    std::string text;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"CR LF as the client writes it", "demo_tal19\r\ns3cret pass\r\n", "demo_tal19", "s3cret pass"},
      {"LF", "demo_tal19\ns3cret\n", "demo_tal19", "s3cret"},
      {"no end on the last line", "demo_tal19\r\ns3cret", "demo_tal19", "s3cret"},
      {"byte-order mark", "\xEF\xBB\xBFj\xC3\xBCrgen_tal19\r\np\xC3\xA4ss\r\n", "j\xC3\xBCrgen_tal19", "p\xC3\xA4ss"},
      {"quotes and backslashes kept", "u_tal19\r\na\"b\\c'\r\n", "u_tal19", "a\"b\\c'"},
      {"empty password", "u_tal19\r\n\r\n", "u_tal19", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Credentials creds;
    std::string error;
    ASSERT_TRUE(ParseCredentials(c.text, &creds, &error)) << error;
    EXPECT_EQ(creds.user, c.user);
    EXPECT_EQ(creds.password, c.password);
  }
}

TEST(Credentials, RefusedWithoutQuotingTheSecret) {
  // The last text needs its explicit length: cut at the NUL it would be "u" and "Top", which is a
  // valid pair.
  const std::string refused[] = {"",
                                 "only-user_tal19\r\n",
                                 "\r\nTopSecret\r\n",
                                 "u\r\nTopSecret\r\nthird\r\n",
                                 "u\r\nTop\x01Secret\r\n",
                                 std::string("u\r\nTop\0Secret\r\n", 14)};
  for (const std::string& text : refused) {
    Credentials creds;
    std::string error;
    EXPECT_FALSE(ParseCredentials(text, &creds, &error)) << text;
    EXPECT_FALSE(error.empty());
    // The passwords here contain "Secret", so finding that word would mean that the message quotes
    // the file's content.
    EXPECT_EQ(error.find("Secret"), std::string::npos) << error;
  }
}

TEST(Credentials, MissingFile) {
  Credentials creds;
  std::string error;
  EXPECT_FALSE(engine::ReadCredentialsFile("/nonexistent/status_log.dat", &creds, &error));
  // The path may be named, unlike what the file holds.
  EXPECT_NE(error.find("/nonexistent/status_log.dat"), std::string::npos);
}
