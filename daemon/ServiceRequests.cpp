#include "ServiceRequests.h"

#include <memory>
#include <vector>

#include "ExitCodes.h"
#include "ServiceLog.h"
#include "ServiceProtocol.h"
#include "firewall/KillSwitch.h"
#include "profile/ProfilePolicy.h"

namespace vpnd {

namespace {

// A request about always requiring the VPN. Turning it on or off is an
// administrator's decision, asked of polkit for its own action (or decided
// by the group where polkit is not the authority); what holds and the
// servers a client names need no more than a tunnel does.
void ServeAlwaysOn(Caller& caller, const engine::TunnelRequest& request, const ServiceConfig& config, int shutdownFd,
                   const PeerIdentity& peer) {
  auto end = [&caller](int code, const std::string& text) { caller.Send(engine::EndReply(code, text)); };
  std::string who = DescribeCaller(peer);
  if (!config.killSwitch)
    return end(engine::kExitInternal, "this service has no kill switch");
  std::vector<std::string> lines;
  std::string error;
  switch (request.alwaysOn) {
  case engine::AlwaysOnQuestion::On:
  case engine::AlwaysOnQuestion::Off: {
    const bool on = request.alwaysOn == engine::AlwaysOnQuestion::On;
    AuthorizeResult allowed = Authorize(peer, config.authorize, shutdownFd, kPolkitAlwaysOnAction);
    if (!allowed.allowed) {
      ServiceLog("refused " + who + " to turn " + (on ? "on" : "off") + " always requiring the VPN: " + allowed.detail);
      return end(engine::kExitNoPrivilege, "not allowed: " + allowed.detail);
    }
    if (!config.killSwitch->SetAlwaysOn(on, request.alwaysOnForwardedFree, &lines, &error)) {
      ServiceLog("always require the VPN: " + who + " asked to turn it " + (on ? "on" : "off") + ": " + error);
      return end(engine::kExitInternal, error);
    }
    ServiceLog(std::string("always require the VPN: turned ") + (on ? "on" : "off") + " by " + who + " (" +
               allowed.detail + ")");
    break;
  }
  case engine::AlwaysOnQuestion::Allow:
    if (!config.killSwitch->AllowForAlwaysOn(peer.uid, request.allow, &lines, &error)) {
      ServiceLog("always require the VPN: the servers of " + who + " were not taken: " + error);
      return end(engine::kExitInternal, error);
    }
    break;
  default:
    break;
  }
  for (const std::string& line : lines)
    caller.Note(line);
  end(engine::kExitStopped, config.killSwitch->AlwaysOnEnabled() ? engine::kAlwaysOnOn : engine::kAlwaysOnOff);
}

std::string WhoseBlock(uid_t uid) {
  return uid == KillSwitchClaims::kUnknownUser ? std::string("no known user")
                                               : UserName(uid) + " (uid " + std::to_string(uid) + ")";
}

// A question about the kill switch's blocks. A user sees and lifts their own
// (and one nobody is known to hold), and hears of another user's that holds
// their traffic; every user's ("all") are an administrator's to see and
// lift, asked of polkit for the action of machine-wide decisions.
void ServeKillSwitch(Caller& caller, const engine::TunnelRequest& request, const ServiceConfig& config, int shutdownFd,
                     const PeerIdentity& peer) {
  auto end = [&caller](int code, const std::string& text) { caller.Send(engine::EndReply(code, text)); };
  std::string who = DescribeCaller(peer);
  const bool lift = request.question == engine::KillSwitchQuestion::Lift;
  if (!config.killSwitch)
    return end(engine::kExitStopped, engine::kKillSwitchOpen);
  KillSwitch& killSwitch = *config.killSwitch;
  std::vector<std::string> lines;
  if (request.questionAll) {
    AuthorizeResult allowed = Authorize(peer, config.authorize, shutdownFd, kPolkitAlwaysOnAction);
    if (!allowed.allowed) {
      ServiceLog("refused " + who + " every user's kill switch blocks: " + allowed.detail);
      return end(engine::kExitNoPrivilege, "not allowed: " + allowed.detail);
    }
    if (lift) {
      lines = killSwitch.LiftAll();
      ServiceLog("kill switch: " + who + " lifts every user's block (" + allowed.detail + ")");
    }
  } else if (lift) {
    lines = killSwitch.Lift(peer.uid);
    ServiceLog("kill switch: " + who + " lifts the block");
  }
  const bool own = killSwitch.State(peer.uid) == KillSwitch::BlockState::Blocking;
  bool others = false;
  for (uid_t uid : killSwitch.BlockingUsers()) {
    if (!request.questionAll && (uid == peer.uid || uid == KillSwitchClaims::kUnknownUser))
      continue;
    others = true;
    lines.push_back(request.questionAll ? "kill switch: the block of " + WhoseBlock(uid) + " holds traffic"
                                        : "kill switch: the block of another user, " + WhoseBlock(uid) +
                                              ", holds this user's traffic too; an administrator lifts it (sorvanevpn "
                                              "--kill-switch lift --all)");
  }
  for (const std::string& line : lines)
    caller.Note(line);
  if (own || others)
    return end(engine::kExitStopped, engine::kKillSwitchBlocking);
  end(engine::kExitStopped, killSwitch.AlwaysOnEnabled() ? engine::kKillSwitchAlwaysOn : engine::kKillSwitchOpen);
}

} // namespace

void ServeConnection(int fd, const ServiceConfig& config, int shutdownFd, const PeerIdentity& peer,
                     const std::string& authorizedBy) {
  Caller caller(fd);
  auto end = [&caller](int code, const std::string& text) { caller.Send(engine::EndReply(code, text)); };
  std::string who = DescribeCaller(peer);
  std::string error;
  // The caller was authorized before a byte of its request (profile,
  // password) was read.
  engine::RequestReader reader;
  if (!ReadRequest(caller, shutdownFd, reader, &error)) {
    ServiceLog("request of " + who + " not taken: " + error);
    return end(engine::kExitInternal, "the VPN service did not take the request: " + error);
  }
  engine::TunnelRequest& request = reader.Request();
  if (request.question != engine::KillSwitchQuestion::None)
    return ServeKillSwitch(caller, request, config, shutdownFd, peer);
  if (request.alwaysOn != engine::AlwaysOnQuestion::None)
    return ServeAlwaysOn(caller, request, config, shutdownFd, peer);
  PolicyResult policy = CheckProfile(request.profile);
  if (!policy.accepted) {
    std::string list;
    for (const std::string& refusal : policy.refusals) {
      caller.Note("the VPN service refused the profile: " + refusal);
      list += (list.empty() ? "" : "; ") + refusal;
    }
    ServiceLog("refused the profile of " + who + ": " + list);
    return end(engine::kExitBadConfig, "the profile holds what the VPN service does not allow; nothing was started");
  }
  // A stop that came with the request ends it here: nothing more is read from the connection before openvpn runs.
  if (!reader.TakeRest().empty() || caller.ReadStop()) {
    ServiceLog("stopped before openvpn started: " + who);
    return end(engine::kExitStopped, "stopped on request before openvpn was started: nothing to send SIGTERM to");
  }
  ServiceLog("tunnel for " + who + " to " + request.options.remoteHost + " " +
             std::to_string(request.options.remotePort) + " (" + authorizedBy + ")");
  for (const std::string& note : policy.notes)
    caller.Note("the VPN service left out of the profile: " + note);
  caller.Note("the VPN service accepted the profile and this user (" + authorizedBy + ")");
  // The kill switch is up before openvpn starts; it stays after a tunnel
  // that ended by itself, for the client's retry.
  // While the machine always requires the VPN every tunnel is claimed: its
  // device is what lets traffic out.
  std::unique_ptr<KillSwitchHold> killSwitch;
  if (config.killSwitch && (request.options.blockWithoutVpn || config.killSwitch->AlwaysOnEnabled())) {
    killSwitch = config.killSwitch->Claim(
        peer.pid, peer.uid, request.options, policy.tcp, [&caller](const std::string& line) { caller.Note(line); },
        &error);
    if (!killSwitch) {
      ServiceLog("kill switch for " + who + " not taken: " + error);
      return end(engine::kExitUnreachable, "the kill switch could not be set up: " + error);
    }
  }

  std::string endText;
  engine::ExitCode code =
      RunTunnel(caller, request, policy, config.tunnels, shutdownFd, who, std::move(killSwitch), &endText);
  ServiceLog("tunnel of " + who + " ended: " + endText + " (code " + std::to_string(code) + ")");
  end(code, endText);
}

} // namespace vpnd
