#pragma once

#include <wx/config.h>
#include <wx/string.h>

#include "base/PasswordStore.h"
#include "nettest/NetworkTestTasks.h"

class ConnectionControl;
struct LocationState;

// The inputs of a run, read from the settings on the main thread: the proxy
// record, the server addresses and the location list request.
NetworkTestInputs MakeNetworkTestInputs(PasswordStore& passwords, const wxString& inMemoryPassword,
                                        const wxString& userFolder);

// The program's side of the network test: the location tree, the
// connection's trial engine. Main thread only.
class NetworkTestHost : public TrialHost {
public:
  NetworkTestHost(ConnectionControl& connection, LocationState& locations, wxConfigBase& settings,
                  const wxString& userFolder)
      : m_connection(connection), m_locations(locations), m_settings(settings), m_userFolder(userFolder) {}

  void InstallLocationList(const wxString& text) override;
  TalCountry* PickLocation() override;
  long StartTrialEngine(const wxString& host, const wxString& port, EngineEndHandler onEnd) override;
  void ReleaseTrialEngine() override;
  time_t Now() override;

  // After the run: a trial engine still up (the run was cancelled or failed
  // while the tunnel was up) is asked to stop.
  void StopLeftoverTrial();

private:
  ConnectionControl& m_connection;
  LocationState& m_locations;
  wxConfigBase& m_settings;
  wxString m_userFolder;
};
