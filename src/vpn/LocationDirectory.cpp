/*
 * Holds the measured round trips by location key, picks the fastest location from them and chooses
 * which servers to probe next. The plan reads the table but doesn't write it: the caller records a
 * result, then reports the probe done so that its key leaves the in-flight set. The search index
 * is built lazily, on the first request for a given tree.
 */
#include "vpn/LocationDirectory.h"

#include <algorithm>

#include "service/TalLocation.h"

namespace {

void Collect(const TalRegion& region, std::vector<const TalCountry*>& out) {
  for (const auto& sub : region.subRegions)
    Collect(*sub, out);
  for (const auto& country : region.countries)
    out.push_back(country.get());
}

} // namespace

void RoundTripTable::Record(const wxString& key, long ms, time_t at) {
  m_trips[key] = RoundTrip{ms < 0 ? -1 : ms, at};
}

long RoundTripTable::Ms(const wxString& key) const {
  const RoundTrip* trip = Find(key);
  return trip ? trip->ms : -1;
}

const RoundTrip* RoundTripTable::Find(const wxString& key) const {
  const auto it = m_trips.find(key);
  return it == m_trips.end() ? nullptr : &it->second;
}

const TalCountry* RoundTripTable::Fastest(const TalRegion& root, long* ms) const {
  std::vector<const TalCountry*> all;
  Collect(root, all);
  const TalCountry* best = nullptr;
  long bestMs = -1;
  for (const TalCountry* country : all) {
    if (!country->available)
      continue;
    const long trip = Ms(country->key.Str());
    // Strict comparison keeps the earlier of equals: trips of 40, -1, 25 and 25 give the third
    // location.
    if (trip >= 0 && (!best || trip < bestMs)) {
      best = country;
      bestMs = trip;
    }
  }
  if (ms)
    *ms = bestMs;
  return best;
}

std::vector<const TalCountry*> ProbePlan::Next(const TalRegion& root, const RoundTripTable& table, time_t now,
                                               bool busy) {
  if (now == m_lastCall || m_perSecond <= 0)
    return {};
  // Set before the busy check, so a call refused as busy also uses up its second.
  m_lastCall = now;
  if (busy && !Asked())
    return {};
  std::vector<const TalCountry*> all;
  Collect(root, all);
  struct Due {
    const TalCountry* country;
    time_t at; // 0: never measured
  };
  std::vector<Due> due;
  for (const TalCountry* country : all) {
    if (country->host.empty() || m_inFlight.count(country->key.Str()))
      continue;
    const RoundTrip* trip = table.Find(country->key.Str());
    const time_t at = trip ? trip->at : 0;
    // With a refresh of 1800 seconds, a trip recorded at 1000 is due from 2800 on. A failed probe
    // also has a record, so it waits as long.
    const bool stale = !trip || now - trip->at >= m_refresh;
    const bool askedAgain = Asked() && (!trip || trip->at < m_askedAt);
    if (stale || askedAgain)
      due.push_back({country, at});
  }
  if (due.empty()) {
    // The request ends only when nothing is due and no probe is still running.
    if (m_inFlight.empty())
      m_askedAt = 0;
    return {};
  }
  // Unmeasured servers carry time 0 and so sort first; the stable sort keeps tree order among
  // equal times.
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
  std::vector<const TalCountry*> next;
  for (size_t i = 0; i < due.size() && next.size() < static_cast<size_t>(m_perSecond); ++i)
    next.push_back(due[i].country);
  for (const TalCountry* country : next)
    m_inFlight.insert(country->key.Str());
  return next;
}

void ProbePlan::MeasureAllNow(time_t now) {
  // A measurement of this same second counts as older.
  m_askedAt = now + 1;
}

const LocationIndex& LocationDirectory::IndexOf(const TalRegion& root) {
  if (&root != m_indexed) {
    m_index.Build(root);
    m_indexed = &root;
  }
  return m_index;
}
