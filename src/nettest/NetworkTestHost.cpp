/*
 * Gathers the inputs of a network test from the settings and the stored credentials, and carries
 * the tasks' requests to the location state and to the connection's trial engine.
 * MakeNetworkTestInputs comes first; the run then works from that copy, not from the live
 * settings. StopLeftoverTrial belongs after the run.
 */
#include "nettest/NetworkTestHost.h"

#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "service/KXLocationList.h"
#include "service/ServiceUrls.h"
#include "vpn/ConnectionControl.h"
#include "vpn/KXExitEvent.h"
#include "vpn/KXRecentConnections.h"

NetworkTestInputs MakeNetworkTestInputs(PasswordStore& passwords, const wxString& inMemoryPassword,
                                        const wxString& userFolder) {
  wxConfigBase& settings = passwords.Settings();
  NetworkTestInputs in;
  in.proxyEnabled = ReadSettingYes(settings, kx::key::ProxyEnabled, false);
  in.proxy = CurrentProxySettings(settings);
  in.webBase = WebBaseUrl();
  in.testBase = TestBaseUrl();
  in.listUrl =
      ApiBaseUrl() + BuildLocationListUrl(settings, GetUserName(settings), GetUserPassword(passwords, inMemoryPassword),
                                          SystemIdentityInputs(userFolder));
  in.userFolder = userFolder;
  return in;
}

void NetworkTestHost::InstallLocationList(const wxString& text) {
  // An empty text brings the cached list back.
  ParseProxiesList(m_locations, m_settings, m_userFolder, text, text.empty(), false);
}

TalCountry* NetworkTestHost::PickLocation() {
  return PickRandomCountry(m_locations.tree.Root());
}

// The ".test" suffix is also kTrialSuffix in NetworkTestTasks.cpp, where the polls look for the
// engine's files, so change the two together.
long NetworkTestHost::StartTrialEngine(const wxString& host, const wxString& port, EngineEndHandler onEnd) {
  return m_connection.LaunchVPNProcess(host, port, ".test", wxString(), false, std::move(onEnd));
}

void NetworkTestHost::ReleaseTrialEngine() {
  m_connection.ReleaseTrialEngine();
}

time_t NetworkTestHost::Now() {
  return time(nullptr);
}

void NetworkTestHost::StopLeftoverTrial() {
  // Released before the stop is signalled, so the engine's end isn't delivered to a task of the
  // finished run.
  m_connection.ReleaseTrialEngine();
  if (m_connection.TrialEngineRunning()) {
    LogMessage("The network test ended with its trial VPN engine running: stopping it.\n");
    SignalExitEvent();
  }
}
