// The JSON wrapper on its own: a document in either encoding the client
// hands it, every member looked up by name (in another case too), and the
// error report for any place in the text.
#include <cstdint>
#include <cstring>
#include <string>

#include <cjson/cJSON.h>
#include <wx/strconv.h>

#include "FuzzFramework.h"
#include "service/wxSimpleJSON.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  if (size < 2)
    return 0;
  // The first byte picks the encoding and ownership, the second the place of
  // the error report; the rest is the document.
  const bool latin1 = data[0] & 1;
  const bool owned = data[0] & 2;
  const std::string bytes = fuzz::Bytes(data + 2, size - 2);
  const wxMBConv& conv = latin1 ? static_cast<const wxMBConv&>(wxConvISO8859_1) : wxConvUTF8;
  const wxString text(bytes.data(), conv, bytes.size());

  cJSON* tree = nullptr;
  wxSimpleJSON::Ptr member;
  {
    const wxSimpleJSON::Ptr document = wxSimpleJSON::ParseDocument(text, owned, conv);
    fuzz::Check(document->Exists() == document->GetLastError().empty(), "a document either parses or says why");
    if (!owned)
      tree = document->GetNode();
    if (cJSON_IsObject(document->GetNode())) {
      for (const cJSON* item = document->GetNode()->child; item; item = item->next) {
        if (!item->string)
          continue;
        const wxString name(item->string, conv);
        member = document->Member(name, conv);
        fuzz::Check(member->Exists(), "a member is found by its own name");
        member->AsText("default", conv);
        document->Member(name.Upper(), conv)->AsText(wxString(), conv);
        member->Member(name, conv)->AsText(wxString(), conv);
      }
    }
  }
  // A member outlives the handle of its document.
  if (member)
    member->AsText(wxString(), conv);
  member.reset();
  cJSON_Delete(tree);

  JsonParseErrorText(bytes, bytes.empty() ? 0 : data[1] % (bytes.size() + 1), conv);
  return 0;
}
