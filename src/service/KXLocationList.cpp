/*
 * Builds the location list request, parses the XML reply into a region tree and installs it,
 * keeping a scrambled copy on disk as a fallback. ParseProxiesList drives the rest: it hands the
 * text to ParseLocationDocument, puts the resulting tree into the caller's LocationState, and then
 * either saves the text through SaveCache or, when parsing failed, reads a recent cached text back
 * and calls itself on it. One XOR routine serves both directions. An install also resets the
 * stored LocationCount, which BuildLocationListUrl sends with the next request.
 */
#include "service/KXLocationList.h"

#include <cstdio>
#include <ctime>

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/utils.h>
#include <wx/wxcrt.h>
#include <wx/xml/xml.h>

#include "base/KXAssert.h"
#include "base/KXLog.h"
#include "base/KXSettings.h"
#include "base/KXVersion.h"
#include "misc/KXMiscFunctions.h"
#include "platform/PrivateFile.h"
#include "service/ServiceUrls.h"

namespace {

const char* const kLogName = "CKXMainApp::ParseProxiesList";

// Written beside the cache and renamed over it, so that an interrupted write
// never leaves a damaged cache in place of a good one.
void SaveCache(const wxString& path, const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  // Scrambling can produce zero bytes, so the length is carried along with the data instead of
  // relying on a terminator.
  const std::string bytes = ScrambleLocationCache(std::string(utf8.data(), utf8.length()));
  const wxString temp = path + ".new";
  FILE* file = platform::OpenPrivateStream(std::string(temp.utf8_str()));
  if (!file)
    return;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The call stands left of && so that it runs even after a failed step; the other way round, a
  // short write would skip fclose and leave the file open.
  ok = fflush(file) == 0 && ok;
  ok = fclose(file) == 0 && ok;
  if (!ok || !wxRenameFile(temp, path, true))
    wxRemoveFile(temp);
}

// Appends to bytes block by block; after a read error it returns false, and bytes may already hold
// part of the file.
bool ReadWholeFile(const wxString& path, std::string& bytes) {
  FILE* file = wxFopen(path, "rb");
  if (!file)
    return false;
  char block[16384];
  size_t n;
  while ((n = fread(block, 1, sizeof block, file)) > 0)
    bytes.append(block, n);
  const bool ok = ferror(file) == 0;
  fclose(file);
  return ok;
}

} // namespace

ClientIdentityInputs SystemIdentityInputs(const wxString& userFolder) {
  ClientIdentityInputs who;
  who.userId = wxGetUserId();
  if (who.userId.empty())
    who.userId = wxGetenv("USER");
  who.fullHostName = wxGetFullHostName();
  who.userFolder = userFolder;
  who.osDescription = wxGetOsDescription();
  return who;
}

wxString ClientIdentity(const ClientIdentityInputs& who) {
  // BeforeFirst returns the whole string when there is no dot, so "desk.lan" and "desk" both give
  // "ann|desk|/u/" for user ann and folder /u/.
  return who.userId + "|" + who.fullHostName.BeforeFirst('.') + "|" + who.userFolder;
}

wxString BuildLocationListUrl(const wxConfigBase& settings, const wxString& email, const wxString& password,
                              const ClientIdentityInputs& who) {
  const wxString identity = ClientIdentity(who);
  // The hash input has a leading bar, "|ann|desk|/u/", while the Base64 input has none and ends
  // with the system description instead.
  const std::string hash = MD5OfText("|" + identity);
  const std::string text = Base64OfText(identity + "|" + who.osDescription);
  const unsigned long count = static_cast<unsigned long>(ReadSettingLong(settings, kx::key::LocationCount, 0));
  return "/api/proxies_list/" + EncodePathSegment(email) + "/" + EncodePathSegment(password) + "/" + "sorvane_" +
         "vpn:" + KX_VERSION_SHORT + "/" + wxString::FromUTF8(hash.c_str()) + "/" + wxString::FromUTF8(text.c_str()) +
         wxString::Format("?lu=%lu", count);
}

std::string ScrambleLocationCache(std::string bytes) {
  // Index 0 leaves its byte alone, index 1 turns 0x41 into 0x40, and index 256 starts the pattern
  // again at 0.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ (i & 0xff));
  return bytes;
}

std::unique_ptr<TalRegion> ParseLocationDocument(const wxString& text, int& counter) {
  if (text.empty())
    return nullptr;
  const wxScopedCharBuffer utf8 = text.utf8_str();
  // The stream reads from utf8 without copying it, so the buffer has to outlive the load.
  wxMemoryInputStream input(utf8.data(), utf8.length());
  wxXmlDocument document;
  {
    // A reply that is not XML is an ordinary outcome here, not an error to show.
    wxLogNull noLog;
    if (!document.Load(input, "UTF-8"))
      return nullptr;
  }
  const wxXmlNode* root = document.GetRoot();
  if (!root || root->GetName() != "kestrum")
    return nullptr;
  try {
    return std::make_unique<TalRegion>(root, counter);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool ParseProxiesList(LocationState& state, wxConfigBase& settings, const wxString& userFolder, const wxString& text,
                      bool handleCache, bool quiet) {
  int counter = TAL_CountryBase;
  if (!quiet)
    LogMessage("MAINAPP: %s: Parsing.\n", kLogName);

  std::unique_ptr<TalRegion> root = ParseLocationDocument(text, counter);
  const bool parsed = root != nullptr;
  if (parsed) {
    // counter holds the last id given out, so a value equal to TAL_LastCountry is already one too
    // many.
    if (counter > TAL_LastCountry - 1) {
      // Ids from TAL_LastCountry on are the tray's recent-location items: a
      // country there would be mistaken for another one or for "Disconnect".
      const size_t dropped = DropCountriesFrom(*root, TAL_LastCountry);
      ReportAssertFailure(__FILE__, __LINE__, __func__, "event_id < TAL_LastCountry",
                          wxString::Format("%zu locations left out", dropped));
    }
    state.tree.Replace(std::move(root), text);
    // current still points into the former tree here; its key is read after the replacement, which
    // works only because replaced countries stay alive.
    if (state.current)
      state.current = FindLocationByKey(state.tree.Root(), state.current->key);
    WriteSettingLong(settings, kx::key::LocationCount, 0);
    FlushSettings(settings);
  }

  if (handleCache) {
    const wxString cachePath = userFolder + kLocationCacheName;
    if (!parsed && !quiet)
      LogMessage("MAINAPP: %s: Trying backup.\n", kLogName);
    if (parsed) {
      if (!quiet)
        LogMessage("MAINAPP: %s: saving backup.\n", kLogName);
      SaveCache(cachePath, text);
    } else if (wxFileExists(cachePath)) {
      if (!quiet)
        LogMessage("MAINAPP: %s: Reading backup.\n", kLogName);
      const time_t modified = wxFileModificationTime(cachePath);
      if (modified != static_cast<time_t>(-1)) {
        // A copy 3599 seconds old is still used; at 3600 it is deleted.
        if (time(nullptr) - modified >= kLocationCacheMaxAge) {
          LogMessage("MAINAPP: %s: Backup is too old. Discarding.\n", kLogName);
          wxRemoveFile(cachePath);
        } else if (std::string bytes; ReadWholeFile(cachePath, bytes)) {
          bytes = ScrambleLocationCache(std::move(bytes));
          // Passing false for handleCache limits this to one level and keeps the old list from
          // being saved again, which would renew its file time and let it outlive the age limit.
          return ParseProxiesList(state, settings, userFolder, wxString::FromUTF8(bytes.data(), bytes.size()), false,
                                  quiet);
        }
      }
    }
  }

  if (!quiet)
    LogMessage("MAINAPP: %s: End.\n", kLogName);
  return parsed;
}
