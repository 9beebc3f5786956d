#include "Transfer.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace transfer {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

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
// system's CAs as well as the extra ones. False when the extra file can't be
// read: then only the system's CAs are trusted.
bool TrustExtraCaFile(CURL* handle, const std::string& extraPath) {
  if (extraPath.empty())
    return true;
  std::string extra;
  if (!ReadWholeFile(extraPath, extra) || extra.empty())
    return false;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string bundle;
  if (!ReadWholeFile(info && info->cainfo ? info->cainfo : kDefaultCaBundle, bundle))
    bundle.clear();
  bundle += "\n" + extra;
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  return true;
}

void ApplyProxy(CURL* handle, const Request& request) {
  if (!request.proxyEnabled) {
    // "Connect directly" must not be overridden by proxy variables in the
    // environment, which libcurl would otherwise honour.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, request.proxyAddress.c_str());
  long type = CURLPROXY_HTTP;
  if (request.proxyType == ProxyType::Socks4)
    type = CURLPROXY_SOCKS4;
  else if (request.proxyType == ProxyType::Socks5)
    type = CURLPROXY_SOCKS5;
  curl_easy_setopt(handle, CURLOPT_PROXYTYPE, type);
  if (request.proxyAuth) {
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, request.proxyCredentials.c_str());
  }
  if (!request.noProxy.empty())
    curl_easy_setopt(handle, CURLOPT_NOPROXY, request.noProxy.c_str());
}

// The host part of a proxy address ("host", "host:port", "[v6]:port").
std::string ProxyHost(std::string text) {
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

// The reply as it arrives, up to its limit.
struct BodySink {
  std::string* body;
  std::uint64_t limit;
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
    // Anything but the length ends the transfer with a write error.
    return 0;
  }
  return length;
}

// Only the scheme of the address given, and https, for requests and for
// redirects.
void LimitProtocols(CURL* handle, const std::string& url) {
  bool plain = url.size() >= 7;
  for (size_t i = 0; plain && i < 7; ++i)
    plain = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) == "http://"[i];
  const char* allowed = plain ? "http,https" : "https";
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, allowed);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
}

void LimitStalls(CURL* handle, const Request& request) {
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.stallBytes));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallSeconds));
}

size_t DiscardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

// libcurl's informational lines, for the client's log; headers and data
// are left out, as they can carry credentials.
struct Trace {
  std::vector<std::string>* lines;
  size_t bytes = 0;
};

int CollectTrace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_TEXT || size == 0)
    return 0;
  auto* trace = static_cast<Trace*>(user);
  if (trace->lines->size() >= kMaxTraceLines || trace->bytes + size > kMaxTraceBytes)
    return 0;
  std::string line(data, size);
  if (line.back() == '\n')
    line.pop_back();
  trace->bytes += size;
  trace->lines->push_back(std::move(line));
  return 0;
}

// What every transfer shares: verification stays on (libcurl's default for
// every scheme, redirects included); only the set of CAs is widened.
void SetCommon(CURL* handle, const Request& request, char* detail, Reply& reply) {
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   request.connectSeconds > 0 ? static_cast<long>(request.connectSeconds) : kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, request.userAgent.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  ApplyProxy(handle, request);
  reply.extraCaUnreadable = !TrustExtraCaFile(handle, request.extraCaFile);
  LimitProtocols(handle, request.url);
  LimitStalls(handle, request);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
}

// Whether libcurl's code and detail mean that the proxy's host could not be
// resolved: libcurl reports a SOCKS proxy it can't resolve like a server it
// can't resolve, and only its detail text names the host.
bool ProxyNotResolved(int code, const std::string& detail, const Request& request) {
  if (code == CURLE_COULDNT_RESOLVE_PROXY)
    return true;
  if (code != CURLE_COULDNT_RESOLVE_HOST || !request.proxyEnabled || request.proxyType == ProxyType::Http)
    return false;
  std::string host = ProxyHost(request.proxyAddress);
  auto endsWith = [&detail](const std::string& tail) {
    return detail.size() >= tail.size() && detail.compare(detail.size() - tail.size(), tail.size(), tail) == 0;
  };
  return !host.empty() && (endsWith(": " + host) || endsWith("'" + host + "'"));
}

void Finish(CURLcode code, const char* detail, const Request& request, Reply& reply) {
  reply.ok = code == CURLE_OK;
  reply.code = static_cast<int>(code);
  if (reply.ok)
    return;
  reply.error = curl_easy_strerror(code);
  reply.detail = detail;
  reply.proxyNotResolved = ProxyNotResolved(code, reply.detail, request);
}

Reply Fetch(const Request& request) {
  Reply reply;
  // Outlive the handle, which may write into them until it is gone.
  char detail[CURL_ERROR_SIZE] = "";
  BodySink sink{&reply.body, request.maxBodyBytes};
  CurlHandle handle(curl_easy_init());
  if (!handle) {
    Finish(CURLE_FAILED_INIT, "", request, reply);
    return reply;
  }
  CURL* h = handle.get();
  SetCommon(h, request, detail, reply);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
  // A reply that announces its size is refused before it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  CURLcode code = curl_easy_perform(h);
  Finish(code, detail, request, reply);
  if (!reply.ok) {
    reply.body.clear();
    reply.bodyLimitHit = sink.exceeded || code == CURLE_FILESIZE_EXCEEDED;
  }
  return reply;
}

Reply Upload(const Request& request) {
  Reply reply;
  // Outlives the handle, which may write into it until it is gone.
  char detail[CURL_ERROR_SIZE] = "";
  Trace trace{&reply.trace};
  // The form must outlive the handle that refers to it: members are
  // destroyed in reverse order.
  struct Transfer {
    MimeHandle form;
    CurlHandle handle;
  } transfer;
  transfer.handle.reset(curl_easy_init());
  if (!transfer.handle) {
    Finish(CURLE_FAILED_INIT, "", request, reply);
    return reply;
  }
  CURL* h = transfer.handle.get();
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, CollectTrace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &trace);

  transfer.form.reset(curl_mime_init(h));
  curl_mimepart* part = transfer.form ? curl_mime_addpart(transfer.form.get()) : nullptr;
  if (!part) {
    Finish(CURLE_OUT_OF_MEMORY, "", request, reply);
    return reply;
  }
  curl_mime_name(part, "userfile");
  CURLcode code = curl_mime_filedata(part, request.uploadFile.c_str());
  if (code != CURLE_OK) {
    Finish(code, "", request, reply);
    return reply;
  }
  curl_easy_setopt(h, CURLOPT_MIMEPOST, transfer.form.get());
  // Redirects are not followed; the reply's body is discarded.
  SetCommon(h, request, detail, reply);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
  Finish(curl_easy_perform(h), detail, request, reply);
  return reply;
}

} // namespace

Reply Perform(const Request& request) {
  return request.operation == Operation::Upload ? Upload(request) : Fetch(request);
}

} // namespace transfer
