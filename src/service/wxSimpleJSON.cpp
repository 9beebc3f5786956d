/*
 * Parses text into a cJSON tree and hands out shared handles onto its nodes. ParseDocument makes
 * the root handle, which deletes the tree in its destructor when it owns it. Member makes handles
 * that own nothing but hold a reference to the root's handle, and a missing member yields an empty
 * handle instead of a null pointer, so lookups can be chained down to AsText and its default. A
 * failed parse leaves its report, built by JsonParseErrorText, in the root handle.
 */
#include "service/wxSimpleJSON.h"
#include "base/Translate.h"

#include <algorithm>

#include <cjson/cJSON.h>
#include <wx/intl.h>
#include <wx/numformatter.h>

namespace {

// Bytes that don't decode (a line cut inside a character) still show.
wxString Decode(const std::string& bytes, const wxMBConv& conv) {
  if (bytes.empty())
    return wxString();
  wxString text(bytes.data(), conv, bytes.size());
  // An empty result for non-empty bytes is the sign of a failed conversion; the bytes are then
  // shown one character each.
  return text.empty() ? wxString::From8BitData(bytes.data(), bytes.size()) : text;
}

wxString Count(size_t number) {
  return wxNumberFormatter::ToString(static_cast<long>(number), wxNumberFormatter::Style_WithThousandsSep);
}

} // namespace

wxString JsonParseErrorText(const std::string& bytes, size_t position, const wxMBConv& conv) {
  position = std::min(position, bytes.size());
  const size_t lineStart = bytes.rfind('\n', position == 0 ? std::string::npos : position - 1);
  const size_t begin = position == 0 || lineStart == std::string::npos ? 0 : lineStart + 1;
  size_t end = bytes.find('\n', position);
  if (end == std::string::npos)
    end = bytes.size();
  const size_t line = 1 + std::count(bytes.begin(), bytes.begin() + position, '\n');
  // Decoding the part before the error makes the column count characters, not bytes.
  const size_t column = 1 + Decode(bytes.substr(begin, position - begin), conv).length();
  return wxString::Format(_("JSON parsing error at line %s, column %s.\n\nfull line:\n%s\n\nstart of error:\n%s"),
                          Count(line), Count(column), Decode(bytes.substr(begin, end - begin), conv),
                          Decode(bytes.substr(position, end - position), conv));
}

wxSimpleJSON::wxSimpleJSON(Token, cJSON* node, bool owned, std::shared_ptr<const wxSimpleJSON> document)
    : m_node(node), m_owned(owned), m_document(std::move(document)) {}

wxSimpleJSON::~wxSimpleJSON() {
  if (m_owned && m_node)
    cJSON_Delete(m_node);
}

wxSimpleJSON::Ptr wxSimpleJSON::ParseDocument(const wxString& text, bool owned, const wxMBConv& conv) {
  const wxCharBuffer buffer = text.mb_str(conv);
  const std::string bytes(buffer.data(), buffer.length());
  const char* end = nullptr;
  // The terminating zero byte is part of the buffer, so trailing text other
  // than white space is an error; a zero byte inside the text ends the value
  // too early and is caught by the end check.
  cJSON* root = cJSON_ParseWithLengthOpts(bytes.c_str(), bytes.size() + 1, &end, 1);
  if (root && end != bytes.c_str() + bytes.size()) {
    cJSON_Delete(root);
    root = nullptr;
  }
  auto value = std::make_shared<wxSimpleJSON>(Token{}, root, owned, nullptr);
  if (!root)
    value->m_error = JsonParseErrorText(bytes, end ? static_cast<size_t>(end - bytes.c_str()) : 0, conv);
  return value;
}

wxSimpleJSON::Ptr wxSimpleJSON::Member(const wxString& name, const wxMBConv& conv) const {
  cJSON* member = nullptr;
  if (cJSON_IsObject(m_node))
    member = cJSON_GetObjectItem(m_node, name.mb_str(conv));
  // A member of a member passes on the root's handle, not its own. This only protects a tree the
  // root owns: with owned false, member handles dangle once the caller deletes the tree.
  std::shared_ptr<const wxSimpleJSON> document = m_document ? m_document : shared_from_this();
  return std::make_shared<wxSimpleJSON>(Token{}, member, false, std::move(document));
}

wxString wxSimpleJSON::AsText(const wxString& def, const wxMBConv& conv) const {
  if (!cJSON_IsString(m_node) || !m_node->valuestring)
    return def;
  const std::string bytes(m_node->valuestring);
  return bytes.empty() ? wxString() : wxString(bytes.data(), conv, bytes.size());
}
