/*
 * Checks that embedded images can be found by name, whatever the case, and that a full list of
 * icon and flag names is there.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <wx/tokenzr.h>

#include "misc/ResourceStore.h"

TEST(Resources, FoundWithoutRegardToCase) {
  for (const char* name : {"TALICON", "talicon", "TalFlag_us", "TALFLAG_UNKNOWN", "talflag_unknown"}) {
    const kx::res::EmbeddedResource* resource = kx::res::FindResource(name);
    ASSERT_NE(resource, nullptr) << name;
    // Makes sure there are more than 8 bytes before the next line compares the first 8 with the
    // PNG signature.
    ASSERT_GT(resource->size, 8u);
    EXPECT_EQ(memcmp(resource->data, "\x89PNG\r\n\x1a\n", 8), 0) << name;
  }
  EXPECT_EQ(kx::res::FindResource("TALFLAG_XX"), nullptr);
  EXPECT_EQ(kx::res::FindResource(""), nullptr);
}

TEST(Resources, EveryStatusIconAndFlagIsThere) {
  const wxString names =
      "TALICON TALCONNECTED TALDISCONNECTED TALCONNECTING TALNOPROXIES SSO UNKNOWN "
      "AD AE AF AG AI AL AM AN AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BR BS BT BW BY BZ CA "
      "CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET EU FI FJ FK FM FO "
      "FR GA GB GD GE GG GH GI GL GM GN GQ GR GS GT GU GW GY HK HN HR HT HU IC ID IE IL IM IN IQ IR IS IT JE JM JO JP "
      "KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR "
      "MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PN PR PS PT PW PY QA RO RS "
      "RU RW SA SB SC SD SE SG SH SI SK SL SM SN SO SR SS ST SV SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ "
      "UA UG US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW _ABKHAZIA _BASQUE-COUNTRY "
      "_BRITISH-ANTARCTIC-TERRITORY _COMMONWEALTH _ENGLAND _GOSQUARED _KOSOVO _MARS _NAGORNO-KARABAKH _NATO "
      "_NORTHERN-CYPRUS _OLYMPICS _RED-CROSS _SCOTLAND _SOMALILAND _SOUTH-OSSETIA _UNITED-NATIONS _WALES";
  wxStringTokenizer tokens(names, " ");
  int count = 0;
  while (tokens.HasMoreTokens()) {
    wxString name = tokens.GetNextToken();
    // The first six names are used as they are; the rest get the flag prefix, so "AD" is looked up
    // as "TALFLAG_AD" and "_NATO" as "TALFLAG__NATO".
    if (count >= 6)
      name = "TALFLAG_" + name;
    EXPECT_NE(kx::res::FindResource(name), nullptr) << name;
    ++count;
  }
  // Six icons, the unknown flag, 241 two-letter codes and 18 names with an underscore make 266.
  // The sum guards the list itself against a lost or doubled name.
  EXPECT_EQ(count, 6 + 1 + 241 + 18);
}
