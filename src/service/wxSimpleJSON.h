#pragma once

#include <memory>
#include <string>

#include <wx/strconv.h>
#include <wx/string.h>

struct cJSON;

// Read-only access to a JSON document parsed by cJSON. Values are handed out
// as shared handles; a member's handle keeps its whole document alive, so it
// may outlive the handle it came from.
class wxSimpleJSON : public std::enable_shared_from_this<wxSimpleJSON> {
public:
  using Ptr = std::shared_ptr<wxSimpleJSON>;

  // The root of the document in text. When text is not one JSON value
  // (white space around it allowed), the handle holds no node and
  // GetLastError() tells where parsing stopped. With owned false the tree is
  // left to the caller, who frees it with cJSON_Delete(GetNode()).
  static Ptr ParseDocument(const wxString& text, bool owned = true, const wxMBConv& conv = wxConvUTF8);

  ~wxSimpleJSON();
  wxSimpleJSON(const wxSimpleJSON&) = delete;
  wxSimpleJSON& operator=(const wxSimpleJSON&) = delete;

  // The member of that name, compared without regard to case (the first
  // match wins); an empty handle when there is none or this is no object.
  Ptr Member(const wxString& name, const wxMBConv& conv = wxConvUTF8) const;
  bool Exists() const { return m_node != nullptr; }
  // The string value; def for any other kind of node and for an empty handle.
  wxString AsText(const wxString& def, const wxMBConv& conv = wxConvUTF8) const;

  const wxString& GetLastError() const { return m_error; }
  cJSON* GetNode() const { return m_node; }

private:
  struct Token {};

public:
  // Handles are made by ParseDocument and Member only.
  wxSimpleJSON(Token, cJSON* node, bool owned, std::shared_ptr<const wxSimpleJSON> document);

private:
  cJSON* m_node;
  bool m_owned;
  // Keeps the tree of a member alive; empty for a document's root.
  std::shared_ptr<const wxSimpleJSON> m_document;
  wxString m_error;
};

// The report for bytes (text in conv's encoding) that stopped parsing at
// offset position: line and column counted from 1, the whole line and the
// rest of it from there.
wxString JsonParseErrorText(const std::string& bytes, size_t position, const wxMBConv& conv = wxConvUTF8);
