/*
 * Drives ConnectionStatus through state changes and checks the status text, tray images and timing
 * that come back. The inputs are public fields such as progressText, retryCount and locationName,
 * filled in before a call to Set, which takes the new state, a time in seconds and, where a flag
 * is needed, a country. Set returns a Change describing what to show, while the object keeps what
 * the next call is compared with, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "service/TalLocation.h"
#include "vpn/ConnectionStatus.h"

namespace {

TalCountry MakeCountry(const char* name, const char* flag) {
  TalCountry country;
  country.name = wxString::FromUTF8(name);
  country.flag = flag;
  return country;
}

// Only kind and resource are assigned. The remaining fields keep what TrayImageSpec starts with,
// so the result can be compared with an image that Set produced.
TrayImageSpec Resource(const char* name) {
  TrayImageSpec look;
  look.kind = TrayImageSpec::Resource;
  look.resource = name;
  return look;
}

TrayImageSpec Flag(const char* code, int disabled, int size) {
  TrayImageSpec look;
  look.kind = TrayImageSpec::Flag;
  look.flagCode = code;
  look.disabledLook = disabled;
  look.size = size;
  return look;
}

} // namespace

TEST(ConnectionStatus, TextAndImagesOfEachState) {
  TalCountry country = MakeCountry("Zürich & Bern", "ch");
  // An empty second image means the state has a single picture. The two Connecting images differ
  // only in disabledLook, 127 against 191, which gives the blink its two phases. The ampersand in
  // the name must reach the text once, not doubled as a menu label would need it.
  const struct {
    ConnectionState state;
    const char* text;
    TrayImageSpec image, second;
  } cases[] = {
      {Disconnected, "Using local connection", Resource("TALDISCONNECTED"), {}},
      {Connected, "connected via Zürich & Bern", Flag("ch", 0, 0), {}},
      {Connecting, "connecting to Zürich & Bern", Flag("ch", 127, 48), Flag("ch", 191, 48)},
      {WaitingForLogin, "waiting for Sorvane login", Resource("TALNOPROXIES"), {}},
      {ShuttingDown, "shutting down the previous VPN connection", Resource("TALCONNECTING"),
       Resource("TALDISCONNECTED")},
  };
  // Every row gets a fresh object, so this also checks that the very first Set reports a change,
  // even for Disconnected. The state is streamed into the messages to tell which row failed.
  for (const auto& c : cases) {
    ConnectionStatus status;
    status.locationName = country.name;
    ConnectionStatus::Change change = status.Set(c.state, 1000, &country);
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(change.statusText, wxString::FromUTF8(c.text)) << c.state;
    EXPECT_EQ(status.State(), c.state);
    EXPECT_TRUE(change.image == c.image) << c.state;
    EXPECT_TRUE(change.secondImage == c.second) << c.state;
  }
}

TEST(ConnectionStatus, UnknownStateIsWorkingAndKeepsImages) {
  ConnectionStatus status;
  status.Set(WaitingForLogin, 0);
  // A value without a text of its own falls back to "working", yet State() still returns the raw
  // 9. The images set by WaitingForLogin stay, which is why imagesChanged is false although the
  // state did change.
  ConnectionStatus::Change change = status.Set(static_cast<ConnectionState>(9), 0);
  EXPECT_EQ(change.statusText, "working");
  EXPECT_EQ(status.State(), 9);
  EXPECT_TRUE(status.Image() == Resource("TALNOPROXIES"));
  EXPECT_FALSE(change.imagesChanged);
}

TEST(ConnectionStatus, SameStateAndProgressChangesNothing) {
  ConnectionStatus status;
  EXPECT_TRUE(status.Set(WaitingForLogin, 0).changed);
  EXPECT_FALSE(status.Set(WaitingForLogin, 0).changed);
  // A new progress text alone is a change.
  status.progressText = "x";
  EXPECT_TRUE(status.Set(WaitingForLogin, 0).changed);
  EXPECT_FALSE(status.Set(WaitingForLogin, 0).changed);
}

// The text has to be built before progressText is cleared, or the reason in brackets would be
// lost. The last Set then sees an empty progress text and must still report no change: clearing it
// inside Set does not count as a new text.
TEST(ConnectionStatus, DisconnectedShowsAndClearsTheProgressText) {
  ConnectionStatus status;
  status.progressText = "connection failed";
  ConnectionStatus::Change change = status.Set(Disconnected, 0);
  EXPECT_EQ(change.statusText, "Disconnected (connection failed)");
  EXPECT_TRUE(status.progressText.empty());
  EXPECT_EQ(status.locationName, "Default");
  EXPECT_FALSE(status.Set(Disconnected, 0).changed);
}

TEST(ConnectionStatus, ConnectingWithProgressAndRetries) {
  TalCountry country = MakeCountry("Paris", "FR");
  ConnectionStatus status;
  status.locationName = "Paris";
  status.progressText = "10%";
  status.retryCount = 1;
  // The brackets appear in a fixed order, progress first. With retryCount at 1 the text says 2, so
  // it shows what is left and not the count itself.
  EXPECT_EQ(status.Set(Connecting, 0, &country).statusText, "connecting to Paris (10%) (retries left: 2)");
  // Passing true leaves out both brackets. The call does not alter the object, as the full text is
  // still there on the next line.
  EXPECT_EQ(status.GetStatusText(true), "connecting to Paris");
  EXPECT_EQ(status.GetStatusText(false), "connecting to Paris (10%) (retries left: 2)");
}

TEST(ConnectionStatus, ConnectingProgressKeepsTheBlinkingPair) {
  TalCountry country = MakeCountry("Paris", "FR");
  ConnectionStatus status;
  status.Set(Connecting, 0, &country);
  // This call moves the blink phase on. Without it the last check could not tell a continued blink
  // from a restarted one, since both would give 0.
  EXPECT_EQ(status.NextTrayImage(), 0);
  status.progressText = "50%";
  ConnectionStatus::Change change = status.Set(Connecting, 0, &country);
  EXPECT_TRUE(change.changed);
  EXPECT_FALSE(change.imagesChanged);
  // The blink phase went on instead of restarting.
  EXPECT_EQ(status.NextTrayImage(), 1);
}

// An empty flag code is replaced in both states that show a flag, the steady one and the blinking
// one.
TEST(ConnectionStatus, MissingFlagCodeUsesUnknown) {
  TalCountry country = MakeCountry("Nowhere", "");
  ConnectionStatus status;
  EXPECT_EQ(status.Set(Connected, 0, &country).image.flagCode, "UNKNOWN");
  EXPECT_EQ(status.Set(Connecting, 0, &country).image.flagCode, "UNKNOWN");
}

TEST(ConnectionStatus, ConnectedResetsRetriesAndKeepsFirstStartTime) {
  TalCountry country = MakeCountry("Oslo", "NO");
  ConnectionStatus status;
  status.retryCount = 2;
  status.Set(Connected, 1000, &country);
  EXPECT_TRUE(status.connectedOnce);
  EXPECT_EQ(status.retryCount, 0u);
  EXPECT_EQ(status.connectionStart, 1000);
  // The new progress text makes the second Connected count as a change. Otherwise Set would have
  // nothing to do, and the test would not show that a change at 2000 leaves the start at 1000.
  status.progressText = "again";
  EXPECT_TRUE(status.Set(Connected, 2000, &country).changed);
  EXPECT_EQ(status.connectionStart, 1000);
}

// The session lasts 1125 - 1000 = 125 seconds, that is 2 * 60 + 5. Either way of leaving must
// write the line and put connectionStart back to 0.
TEST(ConnectionStatus, LeavingASessionLogsItsLengthOnce) {
  for (ConnectionState leaving : {Disconnected, ShuttingDown}) {
    TalCountry country = MakeCountry("Oslo", "NO");
    ConnectionStatus status;
    status.Set(Connected, 1000, &country);
    ConnectionStatus::Change change = status.Set(leaving, 1000 + 125, &country);
    EXPECT_EQ(change.connectionTimeLine, "Disconnected: total connection time 2 minutes 5 seconds");
    EXPECT_EQ(status.connectionStart, 0);
    // Going through Working makes the second departure a real state change. Its line is still
    // empty because no session has started since the first one was logged.
    status.Set(Working, 2000, &country);
    EXPECT_TRUE(status.Set(leaving, 3000, &country).connectionTimeLine.empty());
  }
}

TEST(ConnectionStatus, ShuttingDownBlinksUntilAStateWithOneImage) {
  ConnectionStatus status;
  status.Set(ShuttingDown, 0);
  EXPECT_TRUE(status.Blinking());
  EXPECT_EQ(status.NextTrayImage(), 0);
  EXPECT_EQ(status.NextTrayImage(), 1);
  EXPECT_EQ(status.NextTrayImage(), 0);
  EXPECT_EQ(status.NextTrayImage(), 1);
  // Working brings no images of its own, so the pair from ShuttingDown stays and goes on blinking.
  // Disconnected replaces it with a single image, after which the index remains 0 however often it
  // is asked for.
  status.Set(Working, 0);
  EXPECT_TRUE(status.Blinking());
  status.Set(Disconnected, 0);
  EXPECT_FALSE(status.Blinking());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(status.NextTrayImage(), 0);
}

TEST(ConnectionStatus, StateSinceMovesOnlyWithTheStateAndATunnelClearsTheLastError) {
  TalCountry country = MakeCountry("Germany", "de");
  ConnectionStatus status;
  status.Set(Disconnected, 100);
  EXPECT_EQ(status.StateSince(), 100);
  status.lastError = "connection failed";
  status.progressText = "10%";
  // The error from the earlier attempt must survive Connecting, so that it can still be shown
  // while a new attempt runs. Only reaching Connected clears it, as checked at the end.
  status.Set(Connecting, 200, &country);
  // A new progress step is a change of the text, not of the state.
  status.progressText = "50%";
  EXPECT_TRUE(status.Set(Connecting, 250, &country).changed);
  EXPECT_EQ(status.StateSince(), 200);
  EXPECT_EQ(status.lastError, "connection failed");
  status.progressText.clear();
  status.Set(Connected, 300, &country);
  EXPECT_EQ(status.StateSince(), 300);
  EXPECT_TRUE(status.lastError.empty());
}
