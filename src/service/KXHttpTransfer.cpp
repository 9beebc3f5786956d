#include "service/KXHttpTransfer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>

#include <wx/intl.h>

#include "base/KXLog.h"
#include "base/KXVersion.h"
#include "service/ServiceUrls.h"

namespace {

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;

constexpr long kConnectTimeoutSeconds = 20;
constexpr const char* kDefaultCaBundle = "/etc/ssl/certs/ca-certificates.crt";

bool ReadWholeFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A bundle in memory replaces libcurl's default CA file, so it carries the
// system's CAs as well as the extra ones.
void TrustExtraCaFile(CURL* handle) {
  wxString extraPath = ExtraCaFile();
  if (extraPath.empty())
    return;
  std::string extra;
  if (!ReadWholeFile(std::string(extraPath.utf8_str()), extra) || extra.empty()) {
    // Said once: every transfer would say it again.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      LogMessage("CA file %s can't be read; only the system's CAs are trusted.\n",
                 static_cast<const char*>(extraPath.utf8_str()));
    return;
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string bundle;
  if (!ReadWholeFile(info && info->cainfo ? info->cainfo : kDefaultCaBundle, bundle))
    bundle.clear();
  bundle += "\n" + extra;
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

void ApplyProxy(CURL* handle, const ProxySettings& proxy) {
  if (!proxy.enabled) {
    // "Connect directly" must not be overridden by proxy variables in the
    // environment, which libcurl would otherwise honour.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, static_cast<const char*>(proxy.address.utf8_str()));
  long type = CURLPROXY_HTTP;
  if (proxy.isSocks)
    type = proxy.isSocks4 ? CURLPROXY_SOCKS4 : CURLPROXY_SOCKS5;
  curl_easy_setopt(handle, CURLOPT_PROXYTYPE, type);
  if (proxy.authEnabled) {
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, static_cast<const char*>(proxy.credentials.utf8_str()));
  }
  if (!proxy.noProxy.empty())
    curl_easy_setopt(handle, CURLOPT_NOPROXY, static_cast<const char*>(proxy.noProxy.utf8_str()));
}

// The host part of a proxy address ("host", "host:port", "[v6]:port").
std::string ProxyHost(const wxString& address) {
  std::string text(address.utf8_str());
  size_t scheme = text.find("://");
  if (scheme != std::string::npos)
    text.erase(0, scheme + 3);
  size_t at = text.rfind('@');
  if (at != std::string::npos)
    text.erase(0, at + 1);
  if (!text.empty() && text[0] == '[')
    return text.substr(1, text.find(']') - 1);
  return text.substr(0, text.find(':'));
}

bool ProxyNotResolved(CURLcode code, const char* detail, const ProxySettings& proxy) {
  if (code == CURLE_COULDNT_RESOLVE_PROXY)
    return true;
  // libcurl reports a SOCKS proxy it can't resolve like a server it can't
  // resolve; only its detail text names the host.
  if (code != CURLE_COULDNT_RESOLVE_HOST || !proxy.enabled || !proxy.isSocks)
    return false;
  std::string host = ProxyHost(proxy.address);
  std::string text(detail);
  auto endsWith = [&text](const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  return !host.empty() && (endsWith(": " + host) || endsWith("'" + host + "'"));
}

wxString ErrorText(CURLcode code, const char* detail, const ProxySettings& proxy) {
  if (ProxyNotResolved(code, detail, proxy))
    return wxString::Format(
        _("Could not resolve the proxy host \"%s\". Please check the proxy settings in Preferences."), proxy.address);
  return wxString::FromUTF8(curl_easy_strerror(code));
}

// The reply as it arrives, up to its limit.
struct BodySink {
  std::string* body;
  size_t limit;
  bool exceeded = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  size_t length = size * count;
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + length > sink->limit) {
    sink->exceeded = true;
    return 0;
  }
  try {
    sink->body->append(data, length);
  } catch (const std::bad_alloc&) {
    LogMessage("Ok, realloc exploded on us! : %s\n", strerror(ENOMEM));
    // Anything but the length ends the transfer with a write error.
    return 0;
  }
  return length;
}

// Only the scheme of the address given, and https, for requests and for
// redirects.
void LimitProtocols(CURL* handle, const wxString& url) {
  const char* allowed = url.Lower().StartsWith("http://") ? "http,https" : "https";
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, allowed);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
}

void LimitStalls(CURL* handle, const TransferLimits& limits) {
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.stallBytes);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
}

size_t DiscardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

// libcurl's informational trace goes to the log; headers and data are left
// out, as they can carry credentials.
int LogTrace(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT || size == 0)
    return 0;
  std::string line(data, size);
  if (line.back() != '\n')
    line += '\n';
  LogMessage("UploadFile: %s", line.c_str());
  return 0;
}

// libcurl and the TLS library under it start with the first transfer, not
// with the program: their start-up work and memory wait until the network
// is used. Transfers run on several threads, the start only once.
CURL* NewCurlHandle() {
  static std::once_flag started;
  std::call_once(started, [] { curl_global_init(CURL_GLOBAL_ALL); });
  return curl_easy_init();
}

} // namespace

CurlHandle PrepareTransfer(const wxString& url, const ProxySettings& proxy, const TransferLimits& limits) {
  CurlHandle handle(NewCurlHandle());
  if (!handle)
    return handle;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, KX_PRODUCT_NAME " " KX_VERSION_SHORT);
  // Transfers run on worker threads too: no signals for time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  ApplyProxy(h, proxy);
  // Every scheme, redirects included, verifies the server against the
  // trusted CAs; only the set of CAs is widened here.
  TrustExtraCaFile(h);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.maxRedirects);
  LimitProtocols(h, url);
  LimitStalls(h, limits);
  // A reply that announces its size is refused before it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes));
  curl_easy_setopt(h, CURLOPT_URL, static_cast<const char*>(url.utf8_str()));
  return handle;
}

FetchResult FetchUrl(const wxString& url, const ProxySettings& proxy, const TransferLimits& limits) {
  FetchResult result;
  // Outlive the handle, which may write into them until it is gone.
  char detail[CURL_ERROR_SIZE] = "";
  BodySink sink{&result.body, limits.maxBodyBytes};
  CurlHandle handle = PrepareTransfer(url, proxy, limits);
  if (!handle) {
    result.error = ErrorText(CURLE_FAILED_INIT, "", proxy);
    return result;
  }
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, CollectBody);
  CURLcode code = curl_easy_perform(handle.get());
  if (code != CURLE_OK) {
    result.body.clear();
    result.body.shrink_to_fit();
    if (sink.exceeded || code == CURLE_FILESIZE_EXCEEDED)
      result.error = wxString::Format(_("The server's reply is larger than the %lu kB allowed"),
                                      static_cast<unsigned long>(limits.maxBodyBytes / 1024));
    else
      result.error = ErrorText(code, detail, proxy);
    return result;
  }
  result.size = static_cast<long>(result.body.size());
  return result;
}

wxString UploadFile(const wxString& url, const wxString& filePath, const ProxySettings& proxy) {
  // Outlives the handle, which may write into it until it is gone.
  char detail[CURL_ERROR_SIZE] = "";
  // The form must outlive the handle that refers to it: members are
  // destroyed in reverse order.
  struct Transfer {
    MimeHandle form;
    CurlHandle handle;
  } transfer;
  transfer.handle.reset(NewCurlHandle());
  if (!transfer.handle)
    return ErrorText(CURLE_FAILED_INIT, "", proxy);
  CURL* h = transfer.handle.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, LogTrace);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);

  transfer.form.reset(curl_mime_init(h));
  curl_mimepart* part = transfer.form ? curl_mime_addpart(transfer.form.get()) : nullptr;
  if (!part)
    return ErrorText(CURLE_OUT_OF_MEMORY, "", proxy);
  curl_mime_name(part, "userfile");
  CURLcode code = curl_mime_filedata(part, static_cast<const char*>(filePath.utf8_str()));
  if (code != CURLE_OK)
    return ErrorText(code, "", proxy);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, transfer.form.get());

  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  LimitProtocols(h, url);
  LimitStalls(h, TransferLimits());
  TrustExtraCaFile(h);
  curl_easy_setopt(h, CURLOPT_URL, static_cast<const char*>(url.utf8_str()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Sorvane LibCurl/1.0");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
  ApplyProxy(h, proxy);

  code = curl_easy_perform(h);
  return code == CURLE_OK ? wxString() : ErrorText(code, detail, proxy);
}
