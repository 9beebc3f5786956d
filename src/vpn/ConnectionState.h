/*
 * Numbers the connection states and sorts them with two checks; Working counts as logged in but
 * not as busy.
 */
#pragma once

enum ConnectionState : int {
  Disconnected = 0,
  Connected = 1,
  Connecting = 2,
  WaitingForLogin = 3,
  ShuttingDown = 4,
  Working = 5,
};

inline bool IsLoggedIn(ConnectionState state) {
  return state != WaitingForLogin;
}
inline bool IsBusy(ConnectionState state) {
  return state == Connected || state == Connecting || state == ShuttingDown;
}
