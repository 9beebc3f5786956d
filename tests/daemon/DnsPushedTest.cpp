/*
 * Follows pushed DNS settings from openvpn's environment to the report file. ParsePushedDns picks
 * servers and domains out of the variables, FormatDnsReport writes them as lines, and
 * ParseDnsReport reads them back. The two readers differ in strictness: a bad pushed value is left
 * out and the good ones stay, while one bad line refuses the whole report. DnsUpHelper then runs
 * RunOpenVpnUpHelper as a whole, in a folder of its own, and looks at the file it leaves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "dns/DnsPushed.h"

using vpnd::DnsSettings;
using vpnd::ParseDnsReport;
using vpnd::ParsePushedDns;
using vpnd::PushedDns;

namespace {

using Env = std::vector<std::string>;
using List = std::vector<std::string>;

std::string Option(int n, const std::string& text) {
  return "foreign_option_" + std::to_string(n) + "=" + text;
}

} // namespace

TEST(DnsPushed, DhcpOptionsInTheOrderOpenvpnNumbersThem) {
  // openvpn's environment is in no particular order; 10 comes after 9.
  Env env = {Option(10, "dhcp-option DNS 198.18.7.10"),
             "dev=tun0",
             Option(2, "dhcp-option DNS6 2001:DB8::0001"),
             Option(1, "dhcp-option DNS 198.18.7.1"),
             Option(3, "dhcp-option DOMAIN corp.example."),
             Option(4, "dhcp-option DOMAIN-SEARCH lab.corp.example"),
             Option(5, "dhcp-option NTP 198.18.7.5"),
             Option(6, "dhcp-option DNS 198.18.7.1"),
             Option(7, "dhcp-option   DOMAIN   Spaced.Example"),
             Option(9, "dhcp-option DOMAIN corp.example"),
             "ifconfig_local=198.19.1.2",
             "script_type=up"};
  // Number 8 is missing from the list, and options 9 and 10 must count all the same.
  PushedDns pushed = ParsePushedDns(env, "tun0");
  EXPECT_EQ(pushed.settings.device, "tun0");
  // Options 1, 2 and 10 in that order. The DNS6 value comes out in its short lower-case form, and
  // option 6 is dropped as a repeat of option 1.
  EXPECT_EQ(pushed.settings.servers, (List{"198.18.7.1", "2001:db8::1", "198.18.7.10"}));
  // Option 3 loses its trailing dot, so option 9 repeats it and is dropped. Option 7 keeps its
  // capitals, and its extra blanks do no harm.
  EXPECT_EQ(pushed.settings.domains, (List{"corp.example", "lab.corp.example", "Spaced.Example"}));
  // The NTP option is passed by in silence: an option of no use here is not a problem.
  EXPECT_TRUE(pushed.problems.empty()) << pushed.problems[0];
}

TEST(DnsPushed, BadValuesAreLeftOutAndNamedSafely) {
  struct Case {
    const char* option;
    const char* problem; // in the one problem line, or nullptr for silence
  } cases[] = {
      {"dhcp-option DNS 198.18.7.300", "is not an IP address"},
      {"dhcp-option DNS 198.18.7.1;reboot", "is not an IP address"},
      {"dhcp-option DNS fe80::1%eth0", "is not an IP address"},
      {"dhcp-option DNS 0x7f.1", "is not an IP address"},
      {"dhcp-option DNS6 example.com", "is not an IP address"},
      {"dhcp-option DNS 0.0.0.0", "is not an address a DNS server can have"},
      {"dhcp-option DNS 255.255.255.255", "is not an address a DNS server can have"},
      {"dhcp-option DNS 127.0.0.53", "is not an address a DNS server can have"},
      {"dhcp-option DNS6 ff02::1", "is not an address a DNS server can have"},
      {"dhcp-option DNS6 ::", "is not an address a DNS server can have"},
      {"dhcp-option DNS6 ::ffff:198.18.7.1", "is not an address a DNS server can have"},
      {"dhcp-option DNS ", nullptr}, // no value: not the directive's shape
      {"dhcp-option DNS 198.18.7.1 198.18.7.2", nullptr},
      {"dhcp-option DOMAIN -lead.example", "is not a plain DNS name"},
      {"dhcp-option DOMAIN a..example", "is not a plain DNS name"},
      {"dhcp-option DOMAIN ~.", "is not a plain DNS name"},
      {"dhcp-option DOMAIN .", "is not a plain DNS name"},
      {"dhcp-option DOMAIN exa$mple", "is not a plain DNS name"},
      {"dhcp-option DOMAIN \"quoted.example\"", "is not a plain DNS name"},
      {"dhcp-option DOMAIN evil\nnameserver", "is not a plain DNS name"},
      {"dhcp-option DOMAIN-SEARCH bad/name", "is not a plain DNS name"},
      {"route 198.18.0.0 255.255.0.0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // A good server follows each bad option, so the checks show both that the bad value is gone
    // and that reading went on after it.
    PushedDns pushed = ParsePushedDns({Option(1, c.option), Option(2, "dhcp-option DNS 198.18.7.7")}, "tun0");
    EXPECT_EQ(pushed.settings.servers, List{"198.18.7.7"});
    EXPECT_TRUE(pushed.settings.domains.empty());
    if (!c.problem) {
      EXPECT_TRUE(pushed.problems.empty());
      continue;
    }
    ASSERT_EQ(pushed.problems.size(), 1u);
    EXPECT_NE(pushed.problems[0].find(c.problem), std::string::npos) << pushed.problems[0];
    // The value "evil\nnameserver" shows the reason: its line break, written raw, would start a
    // new line in the log.
    for (char ch : pushed.problems[0])
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "a control byte reaches the log";
  }
}

TEST(DnsPushed, NamesAndAddressesAtTheirBounds) {
  // DNS allows 63 characters in a label, so these are the longest good one and the shortest that
  // is too long.
  std::string label63(63, 'a'), label64(64, 'a');
  // 4 x 63 + 3 dots = 255: too long; 3 x 63 + 61 + 3 dots = 253: the most.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    bool good;
  } cases[] = {
      {label63 + ".example", true},
      {label64 + ".example", false},
      {name253, true},
      {name253 + ".", true},
      {name253 + "c", false},
      {"under_score.example", true},
      {"x", true},
      {"trail-.example", true},
      {"", false},
      {"a.-b", false},
      {"tab\t.example", false},
      {"\xc3\xa9.example", false},
  };
  // The final dot does not count: name253 with a dot has 254 characters and is good. With "c"
  // added it has 254 too, and its last label only 62, so the whole length alone makes it bad.
  for (const Case& c : cases)
    EXPECT_EQ(vpnd::IsDnsName(c.name), c.good) << c.name;
  // The leading zero in "018" is refused rather than dropped, as some readers take such a number
  // for octal.
  EXPECT_EQ(vpnd::CanonicalAddress("198.018.1.1"), "");
  // A mapped address has a canonical form, although ParsePushedDns turns it away as a server.
  EXPECT_EQ(vpnd::CanonicalAddress("::ffff:198.18.1.1"), "::ffff:198.18.1.1");
  EXPECT_EQ(vpnd::CanonicalAddress("2001:0db8:0:0:0:0:0:53"), "2001:db8::53");
  // The length 12 takes in the zero byte and the "x" after the ten characters of the address. Code
  // that stopped at the zero byte would see a good address.
  EXPECT_EQ(vpnd::CanonicalAddress(std::string("198.18.1.1\0x", 12)), "");
}

TEST(DnsPushed, CountsAreBounded) {
  Env env;
  // Servers get the even numbers 2 to 40 and domains the odd ones 3 to 41. All values differ, so
  // none is dropped as a repeat.
  for (int i = 1; i <= 20; ++i) {
    env.push_back(Option(2 * i, "dhcp-option DNS 198.18.7." + std::to_string(i)));
    env.push_back(Option(2 * i + 1, "dhcp-option DOMAIN d" + std::to_string(i) + ".example"));
  }
  PushedDns pushed = ParsePushedDns(env, "tun0");
  ASSERT_EQ(pushed.settings.servers.size(), vpnd::kMaxDnsServers);
  EXPECT_EQ(pushed.settings.servers.front(), "198.18.7.1");
  ASSERT_EQ(pushed.settings.domains.size(), vpnd::kMaxDnsDomains);
  // Each option over its limit gives a problem of its own, so the count is the 40 options less the
  // two limits.
  EXPECT_EQ(pushed.problems.size(), 40 - vpnd::kMaxDnsServers - vpnd::kMaxDnsDomains);
}

TEST(DnsPushed, TheDnsDirectiveOfOpenvpn26StandsInsteadOfDhcpOptions) {
  // The priorities -5, 1, 2, 3 and 10 must sort as numbers; as text, 10 would come before 2.
  // Options 1 and 2 give nothing, because dns_server variables are present.
  Env env = {Option(1, "dhcp-option DNS 198.18.9.9"),
             Option(2, "dhcp-option DOMAIN old.example"),
             "dns_server_10_address_1=198.18.7.3",
             "dns_server_-5_address_1=2001:db8::35",
             "dns_server_-5_address_2=198.18.7.2",
             "dns_server_1_address_1=198.18.7.4",
             "dns_server_1_port_1=5353",
             "dns_server_2_address_1=198.18.7.5",
             "dns_server_2_transport=DoT",
             "dns_server_3_address_1=198.18.7.6",
             "dns_server_3_transport=plain",
             "dns_server_3_resolve_domain_1=only.example",
             "dns_server_3_port_1=53",
             "dns_search_domain_2=two.example",
             "dns_search_domain_1=one.example",
             "dns_server__address_1=198.18.7.66",
             "dns_server_x_address_1=198.18.7.67"};
  PushedDns pushed = ParsePushedDns(env, "tun0");
  // By priority, then by number; port 5353 and DNS over TLS cannot be said in a resolver file.
  EXPECT_EQ(pushed.settings.servers, (List{"2001:db8::35", "198.18.7.2", "198.18.7.6", "198.18.7.3"}));
  // The resolve domain of server 3 does not become a search domain, nor does it cost that server
  // its place.
  EXPECT_EQ(pushed.settings.domains, (List{"one.example", "two.example"}));
  // Servers 1 and 2 have one problem each. The two variables without a priority number,
  // "dns_server__address_1" and "dns_server_x_address_1", are passed by in silence.
  ASSERT_EQ(pushed.problems.size(), 2u);
  EXPECT_NE(pushed.problems[0].find("port \"5353\""), std::string::npos);
  EXPECT_NE(pushed.problems[1].find("transport \"DoT\""), std::string::npos);
}

TEST(DnsPushed, TheReportRoundTripsAndRefusesAnythingElse) {
  DnsSettings dns{"tun3", {"198.18.7.1", "2001:db8::1"}, {"corp.example", "lab.corp.example"}};
  std::string text = vpnd::FormatDnsReport(dns);
  EXPECT_EQ(text, "device tun3\nserver 198.18.7.1\nserver 2001:db8::1\ndomain corp.example\ndomain lab.corp.example\n");
  DnsSettings read;
  std::string error;
  ASSERT_TRUE(ParseDnsReport(text, &read, &error)) << error;
  EXPECT_EQ(read, dns);
  // A device alone is a whole report: the tunnel is up and no DNS was pushed.
  ASSERT_TRUE(ParseDnsReport("device tun0\n", &read, &error)) << error;
  EXPECT_TRUE(read.servers.empty());

  // The nine lines are well formed and distinct, so only their number can refuse the report made
  // from them below.
  std::string nine;
  for (int i = 1; i <= 9; ++i)
    nine += "server 198.18.7." + std::to_string(i) + "\n";
  // The reader puts nothing right: what ParsePushedDns would tidy, such as capitals in an address
  // or a domain's trailing dot, is refused here.
  const char* bad[] = {
      "",                                  // no device
      "server 198.18.7.1\n",               // no device
      "device tun0\ndevice tun1\n",        // two
      "device tun0 \n",                    // not a device name
      "device ../x\n",                     // not a device name
      "device tun0\nserver 198.18.7.1",    // cut short
      "device tun0\nserver 2001:DB8::1\n", // not canonical
      "device tun0\nserver 198.18.7.1\nserver 198.18.7.1\n",
      "device tun0\ndomain corp.example.\n", // the helper strips the dot
      "device tun0\ndomain ~.\n",
      "device tun0\nsearch corp.example\n", // unknown line
      "device tun0\n\n",
      "device tun0\r\nserver 198.18.7.1\r\n",
  };
  for (const char* report : bad) {
    SCOPED_TRACE(report);
    EXPECT_FALSE(ParseDnsReport(report, &read, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(ParseDnsReport("device tun0\n" + nine, &read, &error));
}

// RunOpenVpnUpHelper is given no path and writes into the working folder, so the fixture moves the
// whole process into a fresh one. Tests of this class therefore cannot run at the same time in one
// process.
class DnsUpHelper : public testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/dns-helper-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_folder = pattern;
    ASSERT_TRUE(getcwd(m_cwd, sizeof m_cwd));
    ASSERT_EQ(chdir(m_folder.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the folder before removing it, so that later tests do not stand in a folder that is
    // gone.
    [[maybe_unused]] int r = chdir(m_cwd);
    std::filesystem::remove_all(m_folder);
  }
  // env is taken by value because data() must point to writable strings that live until the call
  // returns. The null pointer ends the list, as in a C environment.
  int Run(const std::vector<std::string>& args, Env env) {
    std::vector<char*> pointers;
    for (std::string& e : env)
      pointers.push_back(e.data());
    pointers.push_back(nullptr);
    return vpnd::RunOpenVpnUpHelper(args, pointers.data());
  }
  std::string Report() {
    std::ifstream in(m_folder + "/dns-pushed");
    std::stringstream text;
    text << in.rdbuf();
    // A missing file makes the stream fail and gives "(none)"; an empty file gives an empty
    // string, so the two can be told apart.
    return in ? text.str() : "(none)";
  }
  std::string m_folder;
  char m_cwd[4096];
};

TEST_F(DnsUpHelper, WritesTheReportIntoItsFolderOwnerOnly) {
  // Of the arguments only the device reaches the report. The third option is no address; it is
  // left out, and the result is still 0.
  EXPECT_EQ(Run({"tun0", "1500", "0", "198.19.1.2", "255.255.255.128", "init"},
                {Option(1, "dhcp-option DNS 198.19.1.1"), Option(2, "dhcp-option DOMAIN vpn.example"),
                 Option(3, "dhcp-option DNS 300.1.1.1")}),
            0);
  EXPECT_EQ(Report(), "device tun0\nserver 198.19.1.1\ndomain vpn.example\n");
  struct stat st;
  ASSERT_EQ(stat((m_folder + "/dns-pushed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(m_folder + "/dns-pushed.new"));

  // A restart reports anew, also nothing.
  EXPECT_EQ(Run({"tun0", "1500", "0", "198.19.1.2", "255.255.255.128", "restart"}, {}), 0);
  // The first run's server and domain are gone: a report replaces the one before it.
  EXPECT_EQ(Report(), "device tun0\n");
}

TEST_F(DnsUpHelper, ReportsNothingWithoutADeviceOrInAFolderOthersMayWrite) {
  // Always 0: openvpn ends the tunnel when its --up command fails.
  EXPECT_EQ(Run({}, {Option(1, "dhcp-option DNS 198.19.1.1")}), 0);
  // "tun0;x" is not a device name, and without one there is no report, just as with no arguments.
  EXPECT_EQ(Run({"tun0;x"}, {Option(1, "dhcp-option DNS 198.19.1.1")}), 0);
  EXPECT_EQ(Report(), "(none)");
  // From here the folder's mode is the only thing wrong: the same device and option give a report
  // in the private folder that mkdtemp makes.
  ASSERT_EQ(chmod(m_folder.c_str(), 0777), 0);
  EXPECT_EQ(Run({"tun0"}, {Option(1, "dhcp-option DNS 198.19.1.1")}), 0);
  EXPECT_EQ(Report(), "(none)");
}
