#include <gtest/gtest.h>

#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "vpn/LocationSearch.h"

namespace {

// Ids 6001 and up, in this order; "São Paulo" sits two regions deep.
const char* kList = R"(<?xml version="1.0" encoding="UTF-8"?>
<kestrum key="0" name="Sorvane">
  <region key="100" name="Americas">
    <region key="110" name="South America">
      <proxy key="br-sao" flag="BR" location="Brazil - São Paulo" host="198.18.1.1" port="1194" available="1"/>
    </region>
    <proxy key="us-ny" flag="US" location="United States - New York" host="198.18.1.2" port="1194" available="1"/>
  </region>
  <region key="200" name="Europe">
    <proxy key="pl-krk" flag="PL" location="Poland - Kraków" host="198.18.2.1" port="1194" available="1"/>
    <proxy key="pl-lodz" flag="PL" location="Poland - Łódź" host="198.18.2.2" port="1194" available="1"/>
    <proxy key="de-ber" flag="DE" location="Germany - Berlin" host="198.18.2.3" port="1194" available="0"/>
    <proxy key="dk-cph" flag="DK" location="Denmark - København" host="198.18.2.4" port="1194" available="1"/>
  </region>
</kestrum>)";

class LocationSearchTest : public ::testing::Test {
protected:
  void SetUp() override {
    int counter = TAL_CountryBase;
    tree.Replace(ParseLocationDocument(wxString::FromUTF8(kList), counter));
    index.Build(tree.Root());
  }
  std::vector<std::string> Keys(const std::vector<size_t>& rows) const {
    std::vector<std::string> keys;
    for (size_t row : rows)
      keys.push_back(index.Entries()[row].location->key.Utf8());
    return keys;
  }
  TalLocationTree tree;
  LocationIndex index;
};

} // namespace

TEST(SearchFolding, AccentsCaseStrokesAndSpaces) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"S\xc3\xa3o Paulo", "sao paulo"}, // ã
      {"KRAK\xc3\x93W", "krakow"},       // Ó
      {"\xc5\x81\xc3\xb3"
       "d\xc5\xba",
       "lodz"}, // Łódź: a stroke and two accents
      {"K\xc3\xb8"
       "benhavn",
       "kobenhavn"}, // ø
      {"Stra\xc3\x9f"
       "e",
       "strasse"}, // ß
      {"  New \t York  ", "new york"},
      {"\xef\xbc\xa1\xef\xbc\xa2", "ab"},                                                       // full-width letters
      {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", "\xce\xb1\xce\xb8\xce\xb7\xce\xbd\xce\xb1"}, // Αθήνα
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FoldForSearch(c.in), c.out) << c.in;
}

TEST_F(LocationSearchTest, EveryWordMustBeFoundInNameRegionKeyOrCode) {
  const struct {
    const char* typed;
    std::vector<std::string> keys;
  } cases[] = {
      {"", {"br-sao", "us-ny", "pl-krk", "pl-lodz", "de-ber", "dk-cph"}},
      {"sao", {"br-sao"}},
      {"S\xc3\x83O PAULO", {"br-sao"}}, // typed with its accent, in capitals
      {"south", {"br-sao"}},            // a region above
      {"americas", {"br-sao", "us-ny"}},
      {"poland lodz", {"pl-lodz"}},
      {"\xc5\x82\xc3\xb3"
       "d\xc5\xba",
       {"pl-lodz"}}, // łódź
      {"krakow", {"pl-krk"}},
      {"pl", {"pl-krk", "pl-lodz"}}, // key and flag code
      {"de-ber", {"de-ber"}},        // not available: still found
      {"york new", {"us-ny"}},       // words in any order
      {"new zealand", {}},
      {"sorvane", {}},                // the list's own name is no location's
      {"america\nsouth", {"br-sao"}}, // a line end is a space
  };
  for (const auto& c : cases)
    EXPECT_EQ(Keys(index.Filter(c.typed)), c.keys) << c.typed;
  EXPECT_EQ(index.Entries()[0].regionPath, wxString::FromUTF8("Americas \xe2\x80\xba South America"));
}

TEST_F(LocationSearchTest, FavouritesComeFirstInTheListsOrder) {
  const std::vector<wxString> favorites = {"dk-cph", "gone", "br-sao"};
  EXPECT_EQ(Keys(FinderRows(index, "", favorites)),
            (std::vector<std::string>{"br-sao", "dk-cph", "us-ny", "pl-krk", "pl-lodz", "de-ber"}));
  EXPECT_EQ(Keys(FinderRows(index, "pl", favorites)), (std::vector<std::string>{"pl-krk", "pl-lodz"}));
}
