/*
 * Counts connections per uid and in total in two separate tallies, pending and authorized, both
 * changed under one mutex; a connection enters with EnterPending, then goes to Promote or
 * LeavePending, and after a successful Promote to LeaveAuthorized.
 */
#include "callers/CallerSlots.h"

namespace vpnd {

CallerSlots::Verdict CallerSlots::Take(Count& count, uid_t uid, std::size_t total, std::size_t perUser) {
  // Root always has a place: the administrator is never locked out by
  // those who fill them.
  if (uid != 0 && count.total >= total)
    return Verdict::AllTaken;
  std::size_t& mine = count.perUser[uid];
  if (uid != 0 && mine >= perUser)
    return Verdict::UserHasAll;
  ++mine;
  ++count.total;
  return Verdict::Taken;
}

void CallerSlots::Give(Count& count, uid_t uid) {
  auto it = count.perUser.find(uid);
  // A uid without a place changes nothing, so total stays the sum of the per-user counts and
  // cannot wrap below zero.
  if (it == count.perUser.end() || it->second == 0)
    return;
  if (--it->second == 0)
    count.perUser.erase(it);
  --count.total;
}

CallerSlots::Verdict CallerSlots::EnterPending(uid_t uid) {
  std::lock_guard lock(m_mutex);
  return Take(m_pending, uid, m_limits.pending, m_limits.pendingPerUser);
}

CallerSlots::Verdict CallerSlots::Promote(uid_t uid, bool administrator) {
  std::lock_guard lock(m_mutex);
  // The pending place goes even when Take then refuses, so a LeavePending after Promote would free
  // the place of another connection of this uid.
  Give(m_pending, uid);
  const std::size_t total = m_limits.authorized + (administrator ? m_limits.administrators : 0);
  return Take(m_authorized, uid, total, m_limits.authorizedPerUser);
}

void CallerSlots::LeavePending(uid_t uid) {
  std::lock_guard lock(m_mutex);
  Give(m_pending, uid);
}

void CallerSlots::LeaveAuthorized(uid_t uid) {
  std::lock_guard lock(m_mutex);
  Give(m_authorized, uid);
}

} // namespace vpnd
