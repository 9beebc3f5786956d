/*
 * Checks which addresses count as web addresses and what then reaches the browser. A small shell
 * script named by BROWSER takes the browser's place and leaves files behind, which the tests wait
 * for or, for refused addresses, expect not to find.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "../service/ScopedEnvironment.h"
#include "TestHelpers.h"
#include "platform/Browser.h"

namespace {

// Waits for a file the stand-in browser writes when it is done.
std::string WaitForFile(const wxString& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The script creates the .done file after its output, so the output is complete once the
    // marker is there; waiting for the output itself could catch it half written.
    if (wxFileExists(path + ".done"))
      return ReadFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Returned as text, so a browser that never ran shows up in the caller's comparison.
  return "<nothing>";
}

} // namespace

TEST(Browser, OnlyHttpAndHttpsAddressesAreWebAddresses) {
  // The scheme's case does not matter, but it must stand at the very start, which rules out a
  // leading blank or dash, and something must follow the two slashes.
  const std::pair<const char*, bool> cases[] = {
      {"https://sso.sorvane.example/sso/signin?session=1", true},
      {"http://localhost:8080/", true},
      {"HTTPS://X", true},
      {"hTtP://x", true},
      {"https://", false},
      {"https:/x", false},
      {"https:x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://x/", false},
      {"httpsx://x/", false},
      {" https://x/", false},
      {"-https://x/", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  for (const auto& [url, web] : cases)
    EXPECT_EQ(platform::IsWebAddress(url), web) << url;
}

// xdg-open, as on a desktop without a known environment, hands the address
// to the program named by BROWSER.
TEST(Browser, TheAddressReachesTheBrowserAsOneArgument) {
  TempFolder folder;
  const wxString out = folder.Path() + "args";
  // The argument count is printed first, so an address split at a blank would show as a number
  // other than 1.
  const wxString browser = folder.Write("browser", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$OUT\"\n"
                                                   "touch \"$OUT.done\"\n");
  chmod(browser.utf8_str(), 0700);
  ScopedEnvironment environment;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                           "GNOME_DESKTOP_SESSION_ID"})
    environment.Unset(name);
  environment.Set("BROWSER", std::string(browser.utf8_str()));
  environment.Set("OUT", folder.Str() + "/args");

  // Holds a blank, quotes, a semicolon and two command substitutions: a shell that read it
  // unquoted would split it or run parts of it.
  const std::string url = "https://sso.test/sso/signin?session=1&x=$(id)`id` 'a b';c";
  std::string error;
  ASSERT_TRUE(platform::OpenInBrowser(url, &error)) << error;
  EXPECT_EQ(WaitForFile(out), "1\n" + url + "\n");
}

TEST(Browser, AnythingButAWebAddressIsNeverHandedOn) {
  TempFolder folder;
  const wxString browser = folder.Write("browser", "#!/bin/sh\ntouch \"$OUT.done\"\n");
  chmod(browser.utf8_str(), 0700);
  ScopedEnvironment environment;
  environment.Set("BROWSER", std::string(browser.utf8_str()));
  environment.Set("OUT", folder.Str() + "/args");
  for (const char* url : {"file:///etc/passwd", "/bin/sh", "--help"}) {
    std::string error;
    EXPECT_FALSE(platform::OpenInBrowser(url, &error)) << url;
    EXPECT_FALSE(error.empty()) << url;
  }
  // A browser would run on its own after the call, so it gets time to leave its mark before its
  // absence proves something.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(wxFileExists(folder.Path() + "args.done"));
}
