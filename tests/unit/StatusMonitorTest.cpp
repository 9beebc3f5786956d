/*
 * Feeds literal text and temporary files to the status functions and checks what comes back:
 * counters, states and warnings parsed from engine status text, the progress percentage for a
 * state, and the traffic alert settings and decision. The tests do not depend on each other, and
 * those that need files write them into a TempFolder. Within the alert test the order of calls
 * matters, because DecideTrafficAlert moves the level passed to it and the next call measures from
 * there.
 */
#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "vpn/StatusMonitor.h"

TEST(StatusMonitor, ReadsOnlyTheLinesItKnows) {
  // CRLF and LF endings are mixed, so the expected values also show that no carriage return stays
  // attached: "STATE,AUTH\r\n" must give "AUTH".
  const EngineStatusReading reading = ParseEngineStatus("OpenVPN STATISTICS\r\n"
                                                        "Updated,2026-12-14 08:00:00\r\n"
                                                        "TUN/TAP read bytes,5242880\r\n"
                                                        "TUN/TAP write bytes,17abc\r\n"
                                                        "TCP/UDP read bytes,999\r\n"
                                                        "STATE,AUTH\r\n"
                                                        "STATE,CONNECTED,SUCCESS\n"
                                                        "STATE,CONNECTED\n"
                                                        "WARNING,dns-not-set\n"
                                                        "END\n");
  EXPECT_EQ(reading.bytesRead, 5242880u);
  EXPECT_EQ(reading.bytesWritten, 17u) << "a number counts by its leading digits";
  const std::vector<wxString> states = {"AUTH", "CONNECTED,SUCCESS", "CONNECTED"};
  EXPECT_EQ(reading.states, states);
  EXPECT_EQ(reading.warnings, std::vector<wxString>{"dns-not-set"});

  const EngineStatusReading garbage = ParseEngineStatus("\x01\x02 binary\nTUN/TAP read bytes,\nSTATE\nstate,x\n");
  EXPECT_EQ(garbage.bytesRead, 0u);
  EXPECT_EQ(garbage.bytesWritten, 0u);
  EXPECT_EQ(garbage.states, std::vector<wxString>{""}) << "a bare STATE line names the empty state";
}

TEST(StatusMonitor, StatusFileTextInUtf8OrLatin1) {
  TempFolder folder;
  EXPECT_FALSE(ReadEngineStatusFile(folder.Path() + "missing").has_value());
  const wxString utf8 = folder.Write("a", "STATE,WAIT\nnote,Zürich\n");
  EXPECT_EQ(*ReadEngineStatusFile(utf8), wxString::FromUTF8("STATE,WAIT\nnote,Zürich\n"));
  // A lone 0xFC byte is ü in Latin-1 but invalid in UTF-8, so a plain UTF-8 conversion would yield
  // empty text and lose the STATE line after it.
  const wxString latin1 = folder.Write("b", "note,Z\xfcrich\nSTATE,AUTH\n");
  EXPECT_EQ(ParseEngineStatus(*ReadEngineStatusFile(latin1)).states, std::vector<wxString>{"AUTH"});
}

TEST(StatusMonitor, ProgressOfEachEngineState) {
  const struct {
    const char* state;
    const char* progress; // null: not a progress state
  } cases[] = {
      {"INITIAL", "10%"},     {"CONNECTING", "10%"}, {"RECONNECTING", "20%"}, {"RESOLVE", "30%"},
      {"TCP_CONNECT", "40%"}, {"WAIT", "50%"},       {"AUTH", "60%"},         {"GET_CONFIG", "70%"},
      {"ASSIGN_IP", "80%"},   {"ADD_ROUTES", "90%"}, {"CONNECTED", nullptr},  {"EXITING", nullptr},
      {"auth", nullptr},      {"AUTH ", nullptr},    {"", nullptr},
  };
  for (const auto& c : cases) {
    auto progress = ProgressTextForState(c.state);
    EXPECT_EQ(progress.has_value(), c.progress != nullptr) << c.state;
    if (c.progress && progress) {
      EXPECT_EQ(*progress, c.progress);
    }
  }
}

TEST(StatusMonitor, TrafficAlertThresholdAndActions) {
  TempFolder folder;
  // There are two fallbacks: without a setting the threshold is 100 * 1048576 bytes, while the
  // out-of-range values 0 and 101 give 20 * 1048576. The value 100 itself is still accepted.
  const struct {
    const char* settings;
    int64_t threshold;
    const char* action;
  } reads[] = {
      {"", 100 * 1048576LL, "Nothing"},
      {"TrafficAlert=5\nTrafficAlertAction=Disconnect\n", 5 * 1048576LL, "Disconnect"},
      {"TrafficAlert=0\n", 20 * 1048576LL, "Nothing"},
      {"TrafficAlert=101\n", 20 * 1048576LL, "Nothing"},
      {"TrafficAlert=100\nTrafficAlertAction=Ask\n", 100 * 1048576LL, "Ask"},
  };
  for (const auto& r : reads) {
    TestSettings config(folder, r.settings);
    TrafficAlertSettings alert = ReadTrafficAlertSettings(config);
    EXPECT_EQ(alert.thresholdBytes, r.threshold) << r.settings;
    EXPECT_EQ(alert.action, r.action) << r.settings;
  }

  const TrafficAlertSettings fiveMb{5 * 1048576LL, "Ask"};
  // The level is the total at which the last alert fired, and only growth beyond it counts. From
  // 5242881, another 5242880 bytes equals the threshold and does nothing; one byte more triggers,
  // and the true flag turns Ask into Skipped.
  uint64_t level = 0;
  EXPECT_EQ(DecideTrafficAlert(5242880, level, fiveMb, false), TrafficAlertStep::None) << "equal is not greater";
  EXPECT_EQ(level, 0u);
  EXPECT_EQ(DecideTrafficAlert(5242881, level, fiveMb, false), TrafficAlertStep::Ask);
  EXPECT_EQ(level, 5242881u);
  EXPECT_EQ(DecideTrafficAlert(5242881 + 5242880, level, fiveMb, false), TrafficAlertStep::None);
  EXPECT_EQ(DecideTrafficAlert(5242881 + 5242881, level, fiveMb, true), TrafficAlertStep::Skipped);
  EXPECT_EQ(level, 2 * 5242881u) << "a skipped alert still moves the level";

  for (const auto& [action, step] :
       {std::pair{"Disconnect", TrafficAlertStep::Disconnect}, std::pair{"Nothing", TrafficAlertStep::LogOnly},
        std::pair{"disconnect", TrafficAlertStep::Ask}}) {
    // Each action needs its own level: a shared one would already stand at 6 MB after the first
    // round, leaving no growth to report.
    uint64_t fresh = 0;
    EXPECT_EQ(DecideTrafficAlert(6 * 1048576, fresh, {5 * 1048576LL, action}, false), step) << action;
  }
}
