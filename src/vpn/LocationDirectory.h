#pragma once

#include <ctime>
#include <map>
#include <set>
#include <vector>

#include <wx/string.h>

#include "vpn/LocationSearch.h"

class TalCountry;
class TalRegion;

// What the client knows of each location's server beyond the list: the
// round trip last measured to it (without a VPN session).
struct RoundTrip {
  // Milliseconds; -1 when the server did not answer.
  long ms = -1;
  time_t at = 0;
};

class RoundTripTable {
public:
  void Record(const wxString& key, long ms, time_t at);
  // -1 when not measured or no answer.
  long Ms(const wxString& key) const;
  const RoundTrip* Find(const wxString& key) const;
  void Clear() { m_trips.clear(); }
  // The available location of the shortest round trip that answered; the
  // first in the menu's order among equals; null when none answered.
  const TalCountry* Fastest(const TalRegion& root, long* ms) const;

private:
  std::map<wxString, RoundTrip> m_trips;
};

// Which servers are measured when: at most perSecond probes a second, those
// never measured first, then the longest ago; a server measured within
// refreshSeconds is left alone; none while a connection is up or under way
// unless the user asked for it (a VPN would measure its own tunnel).
class ProbePlan {
public:
  ProbePlan(int perSecond, time_t refreshSeconds) : m_perSecond(perSecond), m_refresh(refreshSeconds) {}
  // Called once a second by the timer; a second call within the same second
  // gets nothing. Countries that have no host are passed by.
  std::vector<const TalCountry*> Next(const TalRegion& root, const RoundTripTable& table, time_t now, bool busy);
  // The user asked: every server again, even while connected, until each
  // was measured once more.
  void MeasureAllNow(time_t now);
  // A probe Next handed out has ended (its result recorded or not): until
  // then its server is not handed out again.
  void Done(const wxString& key) { m_inFlight.erase(key); }
  size_t InFlight() const { return m_inFlight.size(); }
  bool Asked() const { return m_askedAt != 0; }
  int PerSecond() const { return m_perSecond; }

private:
  int m_perSecond;
  time_t m_refresh;
  time_t m_lastCall = -1;
  time_t m_askedAt = 0;
  std::set<wxString> m_inFlight;
};

// The search index of the installed list (made again when the list is
// replaced), the round trips and their plan: one of these for the run,
// main thread only.
class LocationDirectory {
public:
  // Probes: 5 a second, each server again after 30 minutes.
  LocationDirectory() : m_plan(5, 30 * 60) {}
  const LocationIndex& IndexOf(const TalRegion& root);
  RoundTripTable& RoundTrips() { return m_trips; }
  const RoundTripTable& RoundTrips() const { return m_trips; }
  ProbePlan& Plan() { return m_plan; }

private:
  const TalRegion* m_indexed = nullptr;
  LocationIndex m_index;
  RoundTripTable m_trips;
  ProbePlan m_plan;
};
