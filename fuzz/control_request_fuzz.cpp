// A request line on the client's control socket, as a caller of the same
// user may send anything: parsed, and every request that is taken written
// back the way the command line writes it and parsed again to the same.
// Then the line's text is looked up as a location in a small tree, and
// searched for as the search window does.
#include <cstdint>
#include <string>

#include "FuzzFramework.h"
#include "FuzzInput.h"
#include "base/KXIds.h"
#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "vpn/ControlProtocol.h"
#include "vpn/LocationSearch.h"

namespace {

const TalLocationTree& Tree() {
  static TalLocationTree tree;
  static const bool filled = [] {
    int counter = TAL_CountryBase;
    tree.Replace(ParseLocationDocument(wxString::FromUTF8(R"(<?xml version="1.0" encoding="UTF-8"?>
<kestrum key="0" name="Sorvane"><region key="100" name="Europe">
<proxy key="101" flag="DE" location="Germany" host="198.18.1.1" port="1194" available="1"/>
<proxy key="105" flag="TR" location="Türkiye" host="198.18.1.5" port="1194" available="1"/>
</region><proxy key="201" flag="US" location="United States" host="198.18.2.1" port="1194" available="1"/>
</kestrum>)"),
                                       counter));
    fuzz::Check(tree.Root().countries.size() == 1, "the tree is built");
    return true;
  }();
  (void)filled;
  return tree;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeOnce();
  Tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InitializeOnce();
  const std::string line = fuzz::Bytes(data, size);
  const ControlRequest request = ParseControlRequest(line);
  fuzz::Check(request.command == ControlCommand::Invalid || request.error.empty(), "a taken request has no error");
  if (request.command != ControlCommand::Invalid) {
    std::string again = FormatControlRequest(request);
    fuzz::Check(!again.empty() && again.back() == '\n', "a request is one line");
    again.pop_back();
    fuzz::Check(again.find('\n') == std::string::npos, "a request is one line");
    const ControlRequest reread = ParseControlRequest(again);
    fuzz::Check(reread.command == request.command && reread.location == request.location &&
                    reread.follow == request.follow && reread.text == request.text &&
                    reread.action == request.action,
                "a request reads back as written");
  }
  const wxString typed = wxString::FromUTF8(request.location.c_str());
  const LocationMatch match = MatchLocation(Tree().Root(), typed);
  fuzz::Check((match.kind == LocationMatch::Found) == (match.location != nullptr), "a found location is named");
  fuzz::Check(match.kind != LocationMatch::Ambiguous || match.candidates.size() >= 2, "ambiguity has candidates");
  // The search, as the command line's search and the window run it; the
  // folding also takes the raw bytes (a text that is not UTF-8 folds to
  // nothing, never past its end).
  static LocationIndex index;
  static const bool built = (index.Build(Tree().Root()), true);
  (void)built;
  const std::vector<size_t> rows = FinderRows(index, request.text, {"105"});
  fuzz::Check(rows.size() <= index.Entries().size(), "no more rows than locations");
  fuzz::Check(index.Filter(std::string()).size() == index.Entries().size(), "no words: every location");
  FoldForSearch(line);
  return 0;
}
