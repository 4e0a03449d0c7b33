// Rule matching for the connections the stand-in carries: DOMAIN, DOMAIN-SUFFIX,
// DOMAIN-KEYWORD, IP-CIDR (and IP-CIDR6), DST-PORT, the logic rules AND, OR and NOT, and MATCH.
// Other kinds (GEOIP, GEOSITE, RULE-SET, ...) are read but never match.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "core-double/config.h"

namespace coredouble {

struct Destination {
  std::string host;  // lower case; empty when the request named an address
  base::IpAddr ip;   // the address, once known
  std::uint16_t port = 0;
};

// Fills dest.ip for a host name; called at most once, when an address rule without
// "no-resolve" meets a destination without address.
using ResolveFn = std::function<void(Destination&)>;

// The first rule that matches, or nullptr.
const Rule* matchRules(const std::vector<Rule>& rules, Destination& dest, const ResolveFn& resolve);

// The core's name of a rule kind: "DomainSuffix", "IPCIDR", "Match", "AND", ...
std::string ruleTypeName(std::string_view kind);

// A chain (innermost first) as the core writes it in its log: "node" for one entry, else
// "outermost[innermost]".
std::string chainText(const std::vector<std::string>& chains);

}  // namespace coredouble
