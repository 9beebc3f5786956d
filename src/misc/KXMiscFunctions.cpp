#include "misc/KXMiscFunctions.h"

#include <cstdio>

#include <openssl/evp.h>
#include <wx/debug.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/stdpaths.h>

#include "platform/Folders.h"

wxString GetExeFolder(bool fallback) {
  std::string exe = platform::ExecutablePath();
  if (!exe.empty()) {
    wxFileName name(wxString::FromUTF8(exe.c_str()));
    return name.GetPathWithSep();
  }
  if (fallback)
    return wxGetCwd() + wxFileName::GetPathSeparator();
  return wxString();
}

wxString GetMainAppRoamingFolderIn(const wxString& configDir, wxString* error) {
  wxString folder = configDir;
  if (!folder.EndsWith(wxFileName::GetPathSeparator()))
    folder += wxFileName::GetPathSeparator();
  folder += "Sorvane";
  folder += wxFileName::GetPathSeparator();
  folder += "SorvaneVPN";
  std::string reason;
  if (!platform::MakePrivateFolder(std::string(folder.utf8_str()), &reason) && error)
    *error = wxString::FromUTF8(reason.c_str());
  if (!folder.EndsWith(wxFileName::GetPathSeparator()))
    folder += wxFileName::GetPathSeparator();
  return folder;
}

wxString GetMainAppRoamingFolder() {
  wxString error;
  wxString folder = GetMainAppRoamingFolderIn(wxString::FromUTF8(platform::UserConfigDir().c_str()), &error);
  wxASSERT_MSG(error.empty(), error);
  return folder;
}

wxString CleanCredential(const wxString& text) {
  wxString cleaned = text;
  cleaned.Trim(false);
  cleaned.Trim(true);
  cleaned.Replace("\t", "");
  cleaned.Replace("\n", "");
  cleaned.Replace(" ", "");
  return cleaned;
}

wxString FormatByteCount(uint64_t n) {
  if (n < 1024ULL)
    return wxString::Format("%.0f", static_cast<double>(static_cast<float>(n))) + wxGetTranslation("bytes");
  if (n < 1048576ULL)
    return wxString::Format("%.0f", static_cast<double>(static_cast<float>(n) / 1024.0f)) + wxGetTranslation("kB");
  if (n < 1073741824ULL)
    return wxString::Format("%.2f", static_cast<double>(static_cast<float>(n) / 1048576.0f)) + wxGetTranslation("MB");
  if (n < 1099511627776ULL)
    return wxString::Format("%.2f", static_cast<double>(static_cast<float>(n / 1024ULL) / 1048576.0f)) +
           wxGetTranslation("GB");
  return wxString::Format("%.3f", static_cast<double>(static_cast<float>(n) / 1099511627776.0f)) +
         wxGetTranslation("TB");
}

std::string HexEncode(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0x0f];
  }
  return hex;
}

namespace {

class Md5 {
public:
  Md5() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(m_ctx); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* data, size_t length) { EVP_DigestUpdate(m_ctx, data, length); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_ctx, digest, &size);
    return HexEncode(digest, size);
  }

private:
  EVP_MD_CTX* m_ctx;
};

} // namespace

std::string MD5Hex(const unsigned char* bytes, size_t length) {
  Md5 md5;
  md5.Update(bytes, length);
  return md5.Hex();
}

std::string MD5OfText(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return MD5Hex(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.length());
}

std::string MD5OfFile(const wxString& path) {
  FILE* file = wxFileExists(path) ? fopen(path.fn_str(), "rb") : nullptr;
  if (!file)
    return "d41d8cd98f00b204e9800998ecf8427e";
  Md5 md5;
  unsigned char block[1024];
  size_t n;
  while ((n = fread(block, 1, sizeof block, file)) > 0)
    md5.Update(block, n);
  bool failed = ferror(file) != 0;
  fclose(file);
  return failed ? std::string("d41d8cd98f00b204e9800998ecf8427e") : md5.Hex();
}

std::string Base64OfText(const wxString& text) {
  // The local code page; texts it can't hold are taken as UTF-8.
  wxScopedCharBuffer bytes = text.mb_str(*wxConvCurrent);
  if (bytes.length() == 0 && !text.empty())
    bytes = text.utf8_str();
  std::string out(4 * ((bytes.length() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.length()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
