#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <sys/types.h>

namespace vpnd {

// The places for connections. Those still being authorized count apart
// from the authorized ones, so callers who may not use the service cannot
// take the places of those who may; per user, so one user cannot take all
// of either. Root always has a place, and administrators have places of
// their own beyond the rest, so that members who fill them never lock out
// the one who can mend things. Safe from every thread.
class CallerSlots {
public:
  struct Limits {
    std::size_t pending = 16;
    std::size_t pendingPerUser = 4;
    std::size_t authorized = 64;
    std::size_t authorizedPerUser = 8;
    // Authorized places only administrators may take once the others are full.
    std::size_t administrators = 8;
  };
  enum class Verdict { Taken, AllTaken, UserHasAll };

  explicit CallerSlots(Limits limits) : m_limits(limits) {}
  CallerSlots() : CallerSlots(Limits{}) {}

  // A connection was accepted: it waits for its authorization.
  Verdict EnterPending(uid_t uid);
  // It was authorized: from the pending places to the authorized ones. On
  // refusal it holds no place any more. An administrator may take one of
  // the places kept for administrators when the others are full.
  Verdict Promote(uid_t uid, bool administrator = false);
  void LeavePending(uid_t uid);
  void LeaveAuthorized(uid_t uid);

private:
  struct Count {
    std::size_t total = 0;
    std::map<uid_t, std::size_t> perUser;
  };
  static Verdict Take(Count& count, uid_t uid, std::size_t total, std::size_t perUser);
  static void Give(Count& count, uid_t uid);

  Limits m_limits;
  std::mutex m_mutex;
  Count m_pending;
  Count m_authorized;
};

} // namespace vpnd
