/*
 * Checks the text and decision logic of the command line program with literal inputs, so no
 * running client is needed. Arguments pass through ParseArguments into options, from which
 * RequestLine makes the one line to send or HelpText is chosen. In the other direction ParseAnswer
 * fills an Answer from JSON, and its Status goes on to JudgeWait and StatusLine, while lists are
 * turned into text straight from the JSON. The tables and expected strings hold the exact format,
 * down to tabs, spaces and line ends, so a change of format has to be made here too.
 */
#include <gtest/gtest.h>

#include "CtlLogic.h"

using namespace ctl;

TEST(CtlArguments, CommandsTakeTheirOwnOptionsOnly) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string request; // the line sent, for the good ones
  };
  // Tabs part the fields and a newline ends the request, so the words of a location are joined
  // with single spaces: "connect", "United", "Kingdom", "--wait" gives "connect\tUnited
  // Kingdom\tfollow\n". A tab inside a word would look like one more field and is refused. After
  // "--" a word that starts with a dash counts as a location. Options such as --json and --keys
  // leave the line as it is, but each is accepted only with the commands it belongs to.
  const Case cases[] = {
      {{"status"}, true, "status\n"},
      {{"status", "--json", "--follow"}, true, "follow\n"},
      {{"--start", "status", "--json"}, true, "status\n"},
      {{"locations", "--keys"}, true, "locations\n"},
      {{"connect", "de"}, true, "connect\tde\n"},
      {{"connect", "United", "Kingdom", "--wait"}, true, "connect\tUnited Kingdom\tfollow\n"},
      {{"connect", "--wait=30", "--", "-odd-"}, true, "connect\t-odd-\tfollow\n"},
      {{"disconnect", "--wait"}, true, "disconnect\tfollow\n"},
      {{"reconnect"}, true, "reconnect\n"},
      {{"show"}, true, "show\n"},
      {{"quit"}, true, "quit\n"},
      {{}, false, ""},
      {{"stauts"}, false, ""},
      {{"connect"}, false, ""},
      {{"connect", "a\tb"}, false, ""},
      {{"connect", std::string(1025, 'a')}, false, ""},
      {{"status", "--wait"}, false, ""},
      {{"connect", "de", "--json"}, false, ""},
      {{"connect", "de", "--wait=soon"}, false, ""},
      {{"connect", "de", "--wait=-1"}, false, ""},
      {{"connect", "de", "--wait="}, false, ""},
      {{"disconnect", "now"}, false, ""},
      {{"locations", "--follow"}, false, ""},
      {{"status", "--verbose"}, false, ""},
      {{"locations", "--search", "zur ich"}, true, "search\tzur ich\n"},
      {{"locations", "--search=K\xc3\xb6ln", "--json"}, true, "search\tK\xc3\xb6ln\n"},
      {{"locations", "--search"}, false, ""},
      {{"locations", "--search="}, false, ""},
      {{"locations", "--search", "a\tb"}, false, ""},
      {{"status", "--search", "de"}, false, ""},
      {{"favorite", "add", "United", "Kingdom"}, true, "favorite\tadd\tUnited Kingdom\n"},
      {{"favorite", "remove", "de"}, true, "favorite\tremove\tde\n"},
      {{"favorite", "list", "--keys"}, true, "favorite\tlist\n"},
      {{"favorite", "list", "extra"}, false, ""},
      {{"favorite", "add"}, false, ""},
      {{"favorite", "add", "de", "--json"}, false, ""},
      {{"favorite", "toggle", "de"}, false, ""},
      {{"find"}, true, "find\n"},
      {{"find", "new", "york"}, true, "find\tnew york\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args)
      joined += a + " ";
    // All rows share the same assertions, so the joined arguments tell which row failed.
    SCOPED_TRACE(joined);
    std::string error;
    const auto options = ParseArguments(c.args, &error);
    // A mismatch ends the whole test and the rows after it are not run. Past this line options is
    // set exactly when the row is a good one.
    ASSERT_EQ(options.has_value(), c.ok) << error;
    if (options)
      EXPECT_EQ(RequestLine(*options), c.request);
    else
      EXPECT_FALSE(error.empty());
  }
  std::string error;
  auto waiting = ParseArguments({"connect", "de", "--wait=30"}, &error);
  ASSERT_TRUE(waiting);
  // The seconds stay in the options: the request line of a --wait=30 row above carries only
  // "follow", the same as for a bare --wait, which leaves waitSeconds unset.
  EXPECT_EQ(waiting->waitSeconds, 30);
  EXPECT_FALSE(ParseArguments({"connect", "de", "--wait"}, &error)->waitSeconds);
}

TEST(CtlArguments, HelpIsThereForEveryCommand) {
  std::string error;
  for (const char* command :
       {"status", "locations", "connect", "disconnect", "reconnect", "network-test", "show", "quit"}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {command, "--help"}, {"help", command}, {command, "--bogus-is-ignored-before", "-h"}}) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      const auto options = ParseArguments(args, &error);
      // An unknown option is refused even when -h comes after it, so this form has no options and
      // no help to look at.
      if (args[1] == "--bogus-is-ignored-before") {
        EXPECT_FALSE(options);
        continue;
      }
      ASSERT_TRUE(options) << error;
      EXPECT_TRUE(options->help);
      // The usage line must name the command itself, so one general text for all commands would
      // not pass. For "help connect" this also shows that the second word was taken as the
      // command.
      EXPECT_NE(HelpText(options->command).find(std::string("Usage: sorvanevpnctl ") + command), std::string::npos);
    }
  }
  const auto overview = ParseArguments({"--help"}, &error);
  ASSERT_TRUE(overview);
  // An empty command name selects the general text, and that is where the exit codes are
  // explained.
  EXPECT_NE(HelpText("").find("Exit codes"), std::string::npos);
}

// An answer is read only if it is a JSON object with version 1 and a type. Empty text, a bare
// number, an array, a missing version and version 2 are all turned down.
TEST(CtlAnswers, OnlyObjectsOfTheContractsVersionAreRead) {
  Answer answer;
  EXPECT_FALSE(ParseAnswer("", &answer));
  EXPECT_FALSE(ParseAnswer("1", &answer));
  EXPECT_FALSE(ParseAnswer("[]", &answer));
  EXPECT_FALSE(ParseAnswer(R"({"type":"status"})", &answer));
  EXPECT_FALSE(ParseAnswer(R"({"version":2,"type":"status"})", &answer));
  EXPECT_FALSE(ParseAnswer(R"({"version":1})", &answer));
  // Null members and the unknown member "new" do not make an answer unreadable, so fields can be
  // added within version 1.
  ASSERT_TRUE(
      ParseAnswer(R"({"version":1,"type":"status","state":"connected","location":{"name":"Germany","key":"101"},)"
                  R"("since":1700000000,"bytes_in":2000,"bytes_out":-5,"user":null,"last_error":null,"new":1})",
                  &answer));
  EXPECT_EQ(answer.status.state, "connected");
  EXPECT_EQ(answer.status.locationKey, "101");
  EXPECT_EQ(answer.status.since, 1700000000);
  EXPECT_EQ(answer.status.bytesIn, 2000u);
  // The answer says -5 here: a negative count is read as 0.
  EXPECT_EQ(answer.status.bytesOut, 0u);
  // The same Answer is filled a second time, now from an error that carries the locations to
  // choose from.
  ASSERT_TRUE(ParseAnswer(R"({"version":1,"type":"error","command":"connect","error":"ambiguous-location",)"
                          R"("message":"m","candidates":[{"name":"A","key":"1"},{"name":"B","key":"2"}]})",
                          &answer));
  EXPECT_EQ(answer.candidates.size(), 2u);
  // Each candidate is shown with its key in brackets, because the name given fitted more than one
  // location.
  const std::string text = ErrorText(answer);
  EXPECT_NE(text.find("A [1]"), std::string::npos);
  EXPECT_NE(text.find("B [2]"), std::string::npos);
}

TEST(CtlWait, ConnectEndsAtTheTunnelOrAtTheEndOfTheAttempts) {
  struct Case {
    bool connect;
    std::string state;
    std::string key;
    std::string lastError;
    WaitVerdict verdict;
    // Looked for as a part of the reason, so an empty string fits whatever JudgeWait wrote.
    std::string reason;
  };
  // The wait is for key 101 in all rows, and connect tells which end is awaited. "disconnected"
  // therefore fails a connect, with the last error as its reason, but completes a disconnect. Key
  // 102 means that the client has gone to another location: the wait fails at once and names it,
  // even while that one is still connecting.
  const Case cases[] = {
      {true, "connected", "101", "", WaitVerdict::Done, ""},
      {true, "connecting", "101", "", WaitVerdict::Pending, ""},
      // The old tunnel going down before the new one comes up.
      {true, "disconnecting", "101", "", WaitVerdict::Pending, ""},
      {true, "disconnected", "", "connection failed", WaitVerdict::Failed, "connection failed"},
      {true, "signed-out", "", "", WaitVerdict::Failed, "Not signed in"},
      {true, "shutting-down", "", "", WaitVerdict::Failed, "The client is closing"},
      {true, "connected", "102", "", WaitVerdict::Failed, "France"},
      {true, "connecting", "102", "", WaitVerdict::Failed, "France"},
      {false, "disconnecting", "", "", WaitVerdict::Pending, ""},
      {false, "disconnected", "", "", WaitVerdict::Done, ""},
      {false, "connected", "102", "", WaitVerdict::Failed, "France"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + c.key);
    Status status;
    status.state = c.state;
    // A row without a key stands for a status without a location. Such rows also get the name
    // France below, but hasLocation is false for them.
    status.hasLocation = !c.key.empty();
    status.locationKey = c.key;
    status.locationName = c.key == "101" ? "Germany" : "France";
    status.lastError = c.lastError;
    std::string reason;
    EXPECT_EQ(JudgeWait({c.connect, "101"}, status, &reason), c.verdict);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(CtlText, StatusAndLocationsForPeople) {
  Status status;
  status.state = "connected";
  status.hasLocation = true;
  status.locationName = "Germany";
  status.locationKey = "101";
  status.bytesIn = 1234567;
  status.bytesOut = 999;
  EXPECT_EQ(StatusLine(status), "Connected to Germany [101], 1.2 MB in, 999 B out");
  // The name, key and byte counts from above are still set. The expected line shows none of them,
  // so a disconnected status without a location must not print what is left in those fields.
  status.state = "disconnected";
  status.hasLocation = false;
  status.lastError = "connection failed";
  EXPECT_EQ(StatusLine(status), "Disconnected (last error: connection failed)");

  // The state stays "connecting" during the pause between two attempts. Only a number in retry_in
  // turns the text into "Retrying ... in 4 s".
  Answer pause;
  ASSERT_TRUE(ParseAnswer(R"({"version":1,"type":"status","state":"connecting","location":{"name":"Germany","key":"101"},)"
                          R"("since":1700000000,"bytes_in":0,"bytes_out":0,"user":null,"last_error":null,"retry_in":4})",
                          &pause));
  EXPECT_EQ(StatusLine(pause.status), "Retrying Germany [101] in 4 s");
  std::string reason;
  EXPECT_EQ(JudgeWait({true, "101"}, pause.status, &reason), WaitVerdict::Pending) << "--wait goes on through the pause";
  // Read into the same Answer on purpose: retry_in is null now, and the 4 from the first answer
  // must not survive.
  ASSERT_TRUE(ParseAnswer(R"({"version":1,"type":"status","state":"connecting","location":{"name":"Germany","key":"101"},)"
                          R"("since":1700000000,"bytes_in":0,"bytes_out":0,"user":null,"last_error":null,"retry_in":null})",
                          &pause));
  EXPECT_EQ(StatusLine(pause.status), "Connecting to Germany [101]");

  const std::string json =
      R"({"version":1,"type":"locations","regions":[{"name":"Europe","regions":[],"locations":[)"
      R"({"name":"Germany","key":"101","flag":"DE","available":true,"current":true},)"
      R"({"name":"Norway","key":"152","flag":"NO","available":false,"current":false}]}],)"
      R"("locations":[],"recent":[{"name":"Germany","key":"101","flag":"DE","available":true,"current":true}]})";
  // Each level of the tree is indented by two more spaces. Germany is marked as current only in
  // the tree, although its entry under "recent" has the same flag.
  EXPECT_EQ(LocationsText(json, false),
            "Recent:\n  Germany [101]\nAll locations:\n  Europe\n    Germany [101] (current)\n"
            "    Norway [152] (not available)\n");
  // The keys come from the tree alone, so 101 is printed once although it is also a recent
  // location. Norway is listed even though it is not available.
  EXPECT_EQ(LocationsText(json, true), "101\n152\n");
}

TEST(CtlText, SearchAndFavoritesForPeople) {
  const std::string search =
      R"({"version":1,"type":"search","text":"ger","matches":[)"
      R"({"name":"Germany","key":"101","flag":"DE","available":true,"current":false,"favorite":true,"rtt_ms":23,)"
      R"("region":"Europe"},)"
      R"({"name":"Algeria","key":"301","flag":"DZ","available":false,"current":false,"favorite":false,"rtt_ms":null,)"
      R"("region":"Africa"}]})";
  // A favourite starts with a star and other lines with two spaces, which keeps the names in one
  // column. A null rtt_ms leaves the time out.
  EXPECT_EQ(SearchText(search, false), "* Germany [101] - Europe, 23 ms\n  Algeria [301] - Africa (not available)\n");
  EXPECT_EQ(SearchText(search, true), "101\n301\n");

  const std::string favorites = R"({"version":1,"type":"favorites","favorites":[)"
                                R"({"name":"Germany","key":"101","available":true,"favorite":true,"rtt_ms":null}],)"
                                R"("missing":["999"]})";
  // A missing favourite is known by its key only, so its line has no name. The list of keys below
  // leaves it out.
  EXPECT_EQ(FavoritesText(favorites, false), "* Germany [101]\n  [999] (not in the list now)\n");
  EXPECT_EQ(FavoritesText(favorites, true), "101\n");

  // Nothing changed, yet "ok" is true: the line reports this as a result and not as an error.
  EXPECT_EQ(FavoriteResultLine(R"({"version":1,"type":"result","command":"favorite","ok":true,)"
                               R"("location":{"name":"Germany","key":"101"},"changed":false})"),
            "Favourites unchanged: Germany [101]\n");
}
