#include <gtest/gtest.h>

#include "service/KXLocationList.h"
#include "service/TalLocation.h"
#include "vpn/AlwaysOn.h"

namespace {

// A nested region, a repeated server, alternate proxies (one of them
// unfit), a host with a blank and one that starts like an option: only
// plain hosts and ports reach the service.
const char* kList = R"(<?xml version="1.0" encoding="UTF-8"?>
<kestrum key="0" name="Sorvane">
  <region key="100" name="Europe">
    <proxy key="101" flag="DE" location="Germany" host="de.sorvane.example" port="1194" available="1"
           alternate_proxies="198.18.1.11:443,bad host:443,198.18.1.12:99999"/>
    <region key="150" name="Nordics">
      <proxy key="152" flag="NO" location="Norway" host="198.18.1.52" port="1194" available="0"/>
    </region>
  </region>
  <proxy key="201" flag="US" location="United States" host="198.18.1.52" port="1194" available="1"/>
  <proxy key="202" flag="XX" location="Odd" host="-oProxyCommand=x" port="1194" available="1"/>
  <proxy key="203" flag="XX" location="Odder" host="a b" port="1194" available="1"/>
  <proxy key="204" flag="XX" location="No port" host="198.18.2.4" port="" available="1"/>
</kestrum>)";

} // namespace

TEST(AlwaysOn, TheListNamesTheSignInsServersAndEveryLocationOnce) {
  int counter = TAL_CountryBase;
  TalLocationTree tree;
  tree.Replace(ParseLocationDocument(wxString::FromUTF8(kList), counter));
  EXPECT_EQ(AlwaysOnAllowList("https://api.sorvane.example", "https://198.18.0.7:8443/sso", tree.Root()),
            "api api.sorvane.example 443\n"
            "api 198.18.0.7 8443\n"
            "server 198.18.1.52 1194\n"
            "server de.sorvane.example 1194\n"
            "server 198.18.1.11 443\n");
  // An IPv6 literal loses its brackets; no sign-on address, no list: the API alone.
  TalLocationTree empty;
  EXPECT_EQ(AlwaysOnAllowList("https://[2001:db8::7]:9443/", "", empty.Root()), "api 2001:db8::7 9443\n");
  EXPECT_EQ(AlwaysOnAllowList("http://user@api.sorvane.example/x", "not an address", empty.Root()),
            "api api.sorvane.example 80\n");
}

TEST(AlwaysOn, TheEnginesAnswer) {
  EXPECT_EQ(ParseAlwaysOnAnswer("on\n"), AlwaysOnState::On);
  EXPECT_EQ(ParseAlwaysOnAnswer("off"), AlwaysOnState::Off);
  for (const char* other : {"", "On\n", "on off\n", "blocking\n"})
    EXPECT_EQ(ParseAlwaysOnAnswer(other), AlwaysOnState::Unknown) << other;
}
