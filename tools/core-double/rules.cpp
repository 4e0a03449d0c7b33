/*
 * Picks the first rule in list order that fits a destination, and gives rule kinds and proxy
 * chains their log spelling. matchRules walks the list and shares one flag with the recursive
 * matches, so a host name is looked up at most once per walk, however deeply logic rules nest. The
 * look-up writes its address into dest, where later rules and the caller see it.
 */
#include "core-double/rules.h"

#include <map>

#include "base/text.h"

namespace coredouble {
namespace {

// "80", "8000-9000" or "80/443/8000-9000".
bool portMatches(std::string_view payload, std::uint16_t port) {
  for (std::string_view piece : base::split(payload, "/")) {
    auto [low, high, range] = base::cut(base::trimSpace(piece), "-");
    auto from = base::parseUint(base::trimSpace(low), 16);
    // A single port is a range of itself: "443" becomes 443 to 443.
    auto to = range ? base::parseUint(base::trimSpace(high), 16) : from;
    // A piece that does not parse is skipped and the others still count; a reversed range such as
    // "90-80" matches nothing.
    if (from && to && port >= *from && port <= *to) return true;
  }
  return false;
}

bool matches(const Rule& rule, Destination& dest, const ResolveFn& resolve, bool& resolved) {
  const std::string& kind = rule.kind;
  std::string payload = base::toLowerAscii(rule.payload);
  if (kind == "MATCH") return true;
  if (kind == "DOMAIN") return !dest.host.empty() && dest.host == payload;
  // The dot keeps whole labels: "example.com" matches itself and "a.example.com", but not
  // "badexample.com".
  if (kind == "DOMAIN-SUFFIX")
    return !dest.host.empty() && (dest.host == payload || (dest.host.size() > payload.size() &&
                                                           dest.host.ends_with("." + payload)));
  if (kind == "DOMAIN-KEYWORD")
    return !dest.host.empty() && dest.host.find(payload) != std::string::npos;
  if (kind == "DST-PORT") return portMatches(rule.payload, dest.port);
  if (kind == "IP-CIDR" || kind == "IP-CIDR6") {
    auto prefix = base::parsePrefix(rule.payload);
    if (!prefix) return false;
    if (!dest.ip.isValid() && !dest.host.empty() && !rule.noResolve && !resolved) {
      // Set before the call, so a failed look-up is not repeated by later address rules.
      resolved = true;
      if (resolve) resolve(dest);
    }
    return dest.ip.isValid() && prefix->masked().contains(dest.ip.unmap());
  }
  if (kind == "AND") {
    // Conditions are tested in order and stop at the first failure, so a failing one placed before
    // an address rule spares the look-up. An empty AND matches, an empty OR does not.
    for (const Rule& c : rule.conditions)
      if (!matches(c, dest, resolve, resolved)) return false;
    return true;
  }
  if (kind == "OR") {
    for (const Rule& c : rule.conditions)
      if (matches(c, dest, resolve, resolved)) return true;
    return false;
  }
  if (kind == "NOT")
    return rule.conditions.size() == 1 &&
           !matches(rule.conditions.front(), dest, resolve, resolved);
  // An unsupported kind does not match, so a NOT around one does.
  return false;
}

}  // namespace

// The result points into the given vector and is valid only while that stays unchanged.
const Rule* matchRules(const std::vector<Rule>& rules, Destination& dest,
                       const ResolveFn& resolve) {
  bool resolved = false;
  for (const Rule& rule : rules)
    if (matches(rule, dest, resolve, resolved)) return &rule;
  return nullptr;
}

std::string ruleTypeName(std::string_view kind) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"DOMAIN", "Domain"},
      {"DOMAIN-SUFFIX", "DomainSuffix"},
      {"DOMAIN-KEYWORD", "DomainKeyword"},
      {"DOMAIN-REGEX", "DomainRegex"},
      {"GEOSITE", "GeoSite"},
      {"GEOIP", "GeoIP"},
      {"SRC-GEOIP", "SrcGeoIP"},
      {"IP-ASN", "IPASN"},
      {"IP-CIDR", "IPCIDR"},
      {"IP-CIDR6", "IPCIDR"},
      {"SRC-IP-CIDR", "SrcIPCIDR"},
      {"IP-SUFFIX", "IPSuffix"},
      {"SRC-PORT", "SrcPort"},
      {"DST-PORT", "DstPort"},
      {"IN-PORT", "InPort"},
      {"PROCESS-NAME", "Process"},
      {"PROCESS-PATH", "ProcessPath"},
      {"RULE-SET", "RuleSet"},
      {"NETWORK", "Network"},
      {"MATCH", "Match"},
      {"AND", "AND"},
      {"OR", "OR"},
      {"NOT", "NOT"}};
  auto it = names.find(kind);
  return it == names.end() ? std::string(kind) : it->second;
}

std::string chainText(const std::vector<std::string>& chains) {
  if (chains.empty()) return "";
  if (chains.size() == 1) return chains.front();
  // {"node", "auto", "PROXY"} gives "PROXY[node]"; entries in between are left out.
  return chains.back() + "[" + chains.front() + "]";
}

}  // namespace coredouble
