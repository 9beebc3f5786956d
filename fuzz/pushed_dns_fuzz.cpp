// What a VPN server pushes for DNS, as openvpn hands it to the service's --up
// helper (one environment entry a line), and the helper's report as the
// service reads it back.
#include <algorithm>
#include <cstdint>
#include <string>

#include "dns/DnsPushed.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = fuzz::Bytes(data, size);
  const vpnd::PushedDns pushed = vpnd::ParsePushedDns(fuzz::Split(bytes, '\n'), "tun0");
  const vpnd::DnsSettings& dns = pushed.settings;
  fuzz::Check(dns.servers.size() <= vpnd::kMaxDnsServers && dns.domains.size() <= vpnd::kMaxDnsDomains,
              "the counts are bounded");
  for (const std::string& server : dns.servers)
    fuzz::Check(vpnd::CanonicalAddress(server) == server, "a server is a canonical address");
  for (const std::string& domain : dns.domains)
    fuzz::Check(vpnd::IsDnsName(domain) && domain.back() != '.', "a domain is a plain name");
  for (const std::string& problem : pushed.problems)
    fuzz::Check(std::all_of(problem.begin(), problem.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
                "a problem line is printable");

  // Whatever the helper writes, the service reads back as it was.
  vpnd::DnsSettings read;
  std::string error;
  fuzz::Check(vpnd::ParseDnsReport(vpnd::FormatDnsReport(dns), &read, &error) && read == dns, "the report round-trips");

  // The same bytes as a report: taken whole or not at all.
  if (vpnd::ParseDnsReport(bytes, &read, &error)) {
    vpnd::DnsSettings again;
    fuzz::Check(vpnd::ParseDnsReport(vpnd::FormatDnsReport(read), &again, &error) && again == read,
                "an accepted report round-trips");
  }
  return 0;
}
