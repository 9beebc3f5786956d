/*
 * Carries out each transfer by encoding a request, running a helper program on it and decoding
 * what the helper sends back. FetchUrl and UploadFile both fill the request through MakeRequest
 * and pass it to RunHelper, which folds the ways a helper run can end into three outcomes. A
 * decoded reply can still report a failed transfer, so both look at the outcome first and at
 * reply.ok after it. Calls share no state here except the flag that keeps the CA file message from
 * repeating.
 */
#include "service/KXHttpTransfer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <wx/intl.h>

#include "TransferWire.h"
#include "base/KXLog.h"
#include "base/KXVersion.h"
#include "base/Translate.h"
#include "platform/HelperProgram.h"
#include "service/ServiceUrls.h"

namespace {

constexpr const char* kHelperName = "sorvanevpn-transfer";
constexpr const char* kHelperVariable = "SORVANEVPN_TRANSFER_HELPER";
constexpr const char* kLimitsVariable = "SORVANEVPN_TRANSFER_LIMITS";

// The tests' lower limits: "connect=N,stall=N". Unknown or bad parts are
// ignored; a limit is only ever lowered.
void ApplyTestLimits(TransferLimits& limits) {
  const char* text = std::getenv(kLimitsVariable);
  if (!text || !*text)
    return;
  std::string rest = text;
  // Takes one comma-separated part per pass. With the default limits, "connect=5,stall=60" lowers
  // connect from 20 to 5 and leaves stall at 30, because the smaller value wins.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string part = rest.substr(0, comma);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    const size_t equals = part.find('=');
    if (equals == std::string::npos)
      continue;
    const std::string name = part.substr(0, equals);
    char* end = nullptr;
    const long value = std::strtol(part.c_str() + equals + 1, &end, 10);
    // Trailing text such as "5s" leaves end short of the terminator and drops the part. An empty
    // value parses as 0 with end on the terminator, so the test for a positive value is what drops
    // it.
    if (*end != '\0' || value <= 0)
      continue;
    if (name == "connect")
      limits.connectSeconds = std::min(limits.connectSeconds, value);
    else if (name == "stall")
      limits.stallSeconds = std::min(limits.stallSeconds, value);
  }
}

transfer::Request MakeRequest(transfer::Operation operation, const wxString& url, const ProxySettings& proxy,
                              TransferLimits limits) {
  // The limits arrive by value, so lowering them affects this request and not the caller's copy.
  ApplyTestLimits(limits);
  transfer::Request request;
  request.operation = operation;
  request.url = url.utf8_str();
  request.proxyEnabled = proxy.enabled;
  if (proxy.enabled) {
    request.proxyAddress = proxy.address.utf8_str();
    // isSocks decides first: isSocks4 counts only when it is set, so a leftover isSocks4 on an
    // HTTP proxy has no effect.
    request.proxyType = !proxy.isSocks ? transfer::ProxyType::Http
                        : proxy.isSocks4 ? transfer::ProxyType::Socks4
                                         : transfer::ProxyType::Socks5;
    request.proxyAuth = proxy.authEnabled;
    if (proxy.authEnabled)
      request.proxyCredentials = proxy.credentials.utf8_str();
    request.noProxy = proxy.noProxy.utf8_str();
  }
  // Out-of-range limits are raised rather than refused: a connect limit of 0 or -5 becomes 1
  // second, while the other three may go down to 0.
  request.connectSeconds = std::max(1L, limits.connectSeconds);
  request.stallSeconds = std::max(0L, limits.stallSeconds);
  request.stallBytes = std::max(0L, limits.stallBytes);
  request.maxRedirects = std::max(0L, limits.maxRedirects);
  request.maxBodyBytes = limits.maxBodyBytes;
  request.extraCaFile = ExtraCaFile().utf8_str();
  return request;
}

struct HelperRun {
  enum class Outcome { Replied, TooLarge, Failed } outcome = Outcome::Failed;
  transfer::Reply reply;
  // Failed: the text for the caller; the log has the particulars.
  wxString failure;
};

// Runs the helper on the request and decodes its reply, which may be at
// most cap bytes long.
HelperRun RunHelper(const transfer::Request& request, size_t cap) {
  HelperRun run;
  const std::string path = platform::HelperPath(kHelperName, kHelperVariable);
  // Fills run through the reference and returns a copy, so every failing branch below is a single
  // return. The detail goes to the log and only the translated text reaches the caller.
  auto fail = [&run, &path](const wxString& text, const std::string& detail) {
    LogMessage("Transfer helper %s: %s\n", path.c_str(), detail.c_str());
    run.outcome = HelperRun::Outcome::Failed;
    run.failure = text;
    return run;
  };
  const wxString broken = _("The transfer helper ended without a proper reply; the transfer failed.");

  // The request carries the proxy credentials: the run wipes it.
  std::string text = transfer::EncodeRequest(request);
  platform::HelperRun helper = platform::RunHelperProgram(path, text, cap);
  switch (helper.outcome) {
  case platform::HelperRun::Outcome::NotStarted:
    return fail(wxString::Format(_("The transfer helper could not be started: %s"), helper.startError), helper.detail);
  // Leaves failure empty, because the wording depends on the caller: FetchUrl names its size
  // limit, UploadFile reports a broken reply.
  case platform::HelperRun::Outcome::TooLarge:
    LogMessage("Transfer helper %s: %s\n", path.c_str(), helper.detail.c_str());
    run.outcome = HelperRun::Outcome::TooLarge;
    return run;
  case platform::HelperRun::Outcome::Failed:
    return fail(broken, helper.detail);
  case platform::HelperRun::Outcome::Ended:
    return fail(_("The transfer was ended: the program is closing."), helper.detail);
  case platform::HelperRun::Outcome::Cancelled:
    return fail(_("The transfer was cancelled."), helper.detail);
  // The only case that goes on to the decoding below; the others have returned.
  case platform::HelperRun::Outcome::Replied:
    break;
  }
  std::string reason;
  // Output that can't be decoded gives the user the same text as a helper that failed; the reason
  // is only logged.
  std::optional<transfer::Reply> reply = transfer::DecodeReply(helper.output, &reason);
  if (!reply)
    return fail(broken, "a broken reply: " + reason);
  run.outcome = HelperRun::Outcome::Replied;
  run.reply = std::move(*reply);
  return run;
}

wxString LimitText(size_t maxBodyBytes) {
  // Whole kilobytes, rounded down: the default limit of 33554432 bytes is shown as 32768 kB.
  return wxString::Format(_("The server's reply is larger than the %lu kB allowed"),
                          static_cast<unsigned long>(maxBodyBytes / 1024));
}

// The text for a transfer the helper reports as failed.
wxString ErrorText(const transfer::Reply& reply, const ProxySettings& proxy) {
  // Checked before the helper's own error text, so that the user is pointed to the proxy settings
  // and sees the address in use.
  if (reply.proxyNotResolved)
    return wxString::Format(
        _("Could not resolve the proxy host \"%s\". Please check the proxy settings in Preferences."), proxy.address);
  return wxString::FromUTF8(reply.error.c_str());
}

void TellUnreadableCaFile(const transfer::Reply& reply) {
  if (!reply.extraCaUnreadable)
    return;
  // Said once: every transfer would say it again.
  static std::atomic<bool> told{false};
  // exchange returns the old value in one atomic step, so of several transfers running at once
  // just one finds false and logs.
  if (!told.exchange(true))
    LogMessage("CA file %s can't be read; only the system's CAs are trusted.\n",
               static_cast<const char*>(ExtraCaFile().utf8_str()));
}

} // namespace

FetchResult FetchUrl(const wxString& url, const ProxySettings& proxy, const TransferLimits& limits) {
  FetchResult result;
  transfer::Request request = MakeRequest(transfer::Operation::Fetch, url, proxy, limits);
  request.userAgent = KX_PRODUCT_NAME " " KX_VERSION_SHORT;
  // The helper's output holds more than the body, so the cap adds room for the rest. Comparing by
  // subtraction avoids a wrapped sum: a maxBodyBytes of SIZE_MAX would otherwise give a tiny cap.
  const size_t cap = limits.maxBodyBytes > SIZE_MAX - transfer::kReplyOverhead
                         ? SIZE_MAX
                         : limits.maxBodyBytes + transfer::kReplyOverhead;
  HelperRun run = RunHelper(request, cap);
  if (run.outcome == HelperRun::Outcome::TooLarge) {
    result.error = LimitText(limits.maxBodyBytes);
    return result;
  }
  if (run.outcome == HelperRun::Outcome::Failed) {
    result.error = run.failure;
    return result;
  }
  TellUnreadableCaFile(run.reply);
  if (!run.reply.ok) {
    // The size limit can show up in two ways, as output beyond the cap above or as this flag in a
    // proper reply; both give the user the same text.
    result.error = run.reply.bodyLimitHit ? LimitText(limits.maxBodyBytes) : ErrorText(run.reply, proxy);
    return result;
  }
  result.body = std::move(run.reply.body);
  // size keeps its initial -1 until here, which is why the early returns count as failed. An empty
  // body gives 0, a success.
  result.size = static_cast<long>(result.body.size());
  return result;
}

wxString UploadFile(const wxString& url, const wxString& filePath, const ProxySettings& proxy) {
  transfer::Request request = MakeRequest(transfer::Operation::Upload, url, proxy, TransferLimits());
  request.uploadFile = filePath.utf8_str();
  request.userAgent = "Sorvane LibCurl/1.0";
  // The reply's body is discarded: the texts and the trace are all there is.
  HelperRun run = RunHelper(request, transfer::kReplyOverhead);
  // No body is expected back, so an oversized reply is told as a broken helper and not as a size
  // limit.
  if (run.outcome == HelperRun::Outcome::TooLarge)
    return _("The transfer helper ended without a proper reply; the transfer failed.");
  if (run.outcome == HelperRun::Outcome::Failed)
    return run.failure;
  // Logged before ok is looked at, so a failed upload leaves its trace too.
  for (const std::string& line : run.reply.trace)
    LogMessage("UploadFile: %s\n", line.c_str());
  TellUnreadableCaFile(run.reply);
  return run.reply.ok ? wxString() : ErrorText(run.reply, proxy);
}
