/*
 * Accepts HTTP proxy clients on loopback and carries each over its own TCP connection to an
 * origin. bind opens the listener and has to succeed before run, which accepts in the background
 * and gives each client a detached thread in serve. serve reads one request head, asks the core
 * for a route, resolves and dials, enters the connection in the table, and lets relay move bytes
 * until the exchange ends. Only one head is parsed per client connection; everything after it is
 * passed on as plain bytes.
 */
#include "core-double/mixed_port.h"

#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/text.h"
#include "base/url.h"

namespace coredouble {
namespace {

// Tested after the search for the blank line, so a head that is completed by the read crossing the
// limit still passes.
constexpr std::size_t headMaxSize = 64 * 1024;
constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view badGateway =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The request head up to its blank line and the bytes that followed it, or nullopt when the
// client sent no complete head in time.
std::optional<std::pair<std::string, std::string>> readHead(Socket& client,
                                                            std::chrono::seconds limit) {
  std::string data;
  char buffer[16384];
  // One deadline covers the whole head, so a client that sends a byte now and then cannot extend
  // its time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Keeps the line end of the last header but not the blank line: "GET / HTTP/1.1\r\nA:
    // b\r\n\r\nxyz" gives a head ending in "A: b\r\n" and the remainder "xyz".
    if (auto end = data.find("\r\n\r\n"); end != std::string::npos)
      return std::pair{data.substr(0, end + 2), data.substr(end + 4)};
    if (data.size() > headMaxSize) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one millisecond left already
    // counts as expired.
    if (left.count() <= 0 || !client.readable(left)) return std::nullopt;
    auto n = client.receive(buffer, sizeof buffer);
    if (!n || *n == 0) return std::nullopt;
    data.append(buffer, *n);
  }
}

std::optional<RequestHead> parseHead(std::string_view text) {
  std::vector<std::string_view> lines = base::split(text, "\r\n");
  std::vector<std::string_view> words = base::split(lines.front(), " ");
  // The request line must have exactly three words, with neither method nor target empty.
  if (words.size() != 3 || words[0].empty() || words[1].empty() || !words[2].starts_with("HTTP/"))
    return std::nullopt;
  RequestHead head{std::string(words[0]), std::string(words[1]), std::string(words[2]), {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The head ends in a line end, so the split leaves an empty last piece, which is no header.
    if (lines[i].empty()) continue;
    auto [name, value, found] = base::cut(lines[i], ":");
    // A single header line without a colon makes the whole head invalid.
    if (!found) return std::nullopt;
    head.headers.emplace_back(std::string(base::trimSpace(name)),
                              std::string(base::trimSpace(value)));
  }
  return head;
}

// The head sent on to the origin: origin-form target, no proxy or hop-by-hop fields, and
// "Connection: close" so that the origin ends the exchange.
std::string originHead(const RequestHead& head, const base::Url& url) {
  std::string out = head.method + " " + url.requestUri() + " " + head.version + "\r\n";
  bool hasHost = false;
  for (const auto& [name, value] : head.headers) {
    // Names are compared in lower case but sent on in the client's spelling.
    std::string lower = base::toLowerAscii(name);
    if (lower == "proxy-connection" || lower == "proxy-authorization" || lower == "connection" ||
        lower == "keep-alive")
      continue;
    hasHost = hasHost || lower == "host";
    out += name + ": " + value + "\r\n";
  }
  // Without a Host field from the client, the one sent is taken from the URL.
  if (!hasHost) out += "Host: " + url.host + "\r\n";
  return out + "Connection: close\r\n\r\n";
}

// Carries bytes both ways until the origin ends, the client ends and the origin has answered,
// a side fails, or the connection is closed from the controller. Bytes are counted before they
// are passed on, so a reader that has them sees them in the counts.
void relay(Socket& client, Socket& origin, Connection& connection) {
  // Takes the client's place in the wait once the client has stopped sending. An ended stream
  // stays readable, so waiting on it further would spin the loop.
  const Socket none;
  bool clientOpen = true;
  char buffer[32768];
  while (!connection.closed()) {
    // A wait without data ends after 100 ms with no bit set, which brings the loop back to the
    // closed() test.
    auto ready = waitReadable(clientOpen ? client : none, origin, MixedPort::pollInterval);
    if (!ready) return;
    // Bit 1 is the client and bit 2 the origin; with the value 3 both are served in the same pass.
    if (*ready & 1) {
      auto n = client.receive(buffer, sizeof buffer);
      if (!n || *n == 0) {
        clientOpen = false;
        // Only the sending half is closed: the origin learns that the request has ended, and its
        // answer can still flow back.
        origin.shutdownSend();
      } else {
        connection.addUpload(static_cast<std::int64_t>(*n));
        if (origin.sendAll({buffer, *n})) return;
      }
    }
    if (*ready & 2) {
      auto n = origin.receive(buffer, sizeof buffer);
      if (!n || *n == 0) return;
      connection.addDownload(static_cast<std::int64_t>(*n));
      if (client.sendAll({buffer, *n})) return;
    }
  }
}

}  // namespace

MixedPort::MixedPort(Core& core, ConnectionTable& connections, Resolver& resolver, LogHub& log)
    : core_(core), connections_(connections), resolver_(resolver), log_(log) {}

base::Error MixedPort::bind(std::uint16_t port) {
  auto listener = listenLoopback(port);
  if (!listener) return listener.error();
  listener_ = std::move(*listener);
  port_ = port;
  log_.publish(LogLevel::info,
               "Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(port_));
  return {};
}

void MixedPort::run() {
  std::thread([this] {
    for (;;) {
      auto client = acceptOn(listener_);
      if (!client) {
        log_.publish(LogLevel::error, "[Mixed] accept error: " + client.error().text());
        // The pause keeps a lasting failure, such as running out of descriptors, from filling the
        // log in a tight loop.
        std::this_thread::sleep_for(pollInterval);
        continue;
      }
      // The lambda owns the socket and is mutable so that it can move the socket on into serve.
      std::thread([this, c = std::move(*client)]() mutable { serve(std::move(c)); }).detach();
    }
  }).detach();
}

void MixedPort::serve(Socket client) {
  // Relayed chunks leave as they arrive, on both sides.
  client.setNoDelay();
  Endpoint source = client.peer();
  auto received = readHead(client, headLimit);
  if (!received) return;
  auto head = parseHead(received->first);
  std::string rest = std::move(received->second);

  // The destination: CONNECT host:port, or an absolute http URL.
  bool tunnel = head && head->method == "CONNECT";
  // Set only for plain requests; originHead reads it only on the path without a tunnel.
  std::optional<base::Url> url;
  // These stay empty for a missing head or an unusable target, so one test below answers all such
  // cases with 400.
  std::string host, portText;
  if (tunnel) {
    auto hostPort = base::splitHostPort(head->target);
    if (hostPort) {
      host = hostPort->host;
      portText = hostPort->port;
    }
  } else if (head) {
    auto parsed = base::parseUrl(head->target);
    if (parsed && parsed->scheme == "http" && !parsed->hostname().empty()) {
      url = *parsed;
      host = parsed->hostname();
      portText = parsed->port().empty() ? "80" : parsed->port();
    }
  }
  auto port = base::parseUint(portText, 16);
  if (host.empty() || !port || *port == 0) {
    (void)client.sendAll(badRequest);
    return;
  }

  Destination dest;
  dest.port = static_cast<std::uint16_t>(*port);
  // A literal address leaves dest.host empty, so domain rules cannot match and no look-up is
  // needed. A name is lower-cased because the rules compare it with lower-case payloads.
  if (auto literal = base::parseAddr(host)) {
    dest.ip = literal->withZone("");
  } else {
    dest.host = base::toLowerAscii(host);
  }
  // One local table serves the rule look-up, the look-up before the dial and the port mapping, so
  // all three agree for this connection.
  RemapTable remap = core_.remap();
  // A failed look-up leaves d.ip invalid: address rules then do not match, and the look-up is
  // tried again before the dial.
  ResolveFn resolve = [&](Destination& d) {
    if (auto ip = resolver_.resolve(d.host, remap)) d.ip = *ip;
  };
  Route route = core_.route(dest, resolve);

  std::string sourceText = base::joinHostPort(source.ip.toString(), std::to_string(source.port));
  std::string hostText = dest.host.empty() ? dest.ip.toString() : dest.host;
  std::string destinationText = base::joinHostPort(hostText, std::to_string(dest.port));
  // A rejected client gets no HTTP reply; the connection is neither dialled nor entered in the
  // table.
  if (route.reject) {
    log_.publish(LogLevel::info, "[TCP] " + sourceText + " --> " + destinationText + route.logTail);
    return;
  }

  // Dial: the remap table decides for "host:port", else the address the host resolves to.
  auto dialError = [&](const std::string& reason) {
    log_.publish(LogLevel::warning, "[TCP] dial " + route.dialName + " " + sourceText + " --> " +
                                        destinationText + " error: " + reason);
    (void)client.sendAll(badGateway);
  };
  // An address rule may have filled in the address during routing; otherwise it is looked up now,
  // and a failure ends in a 502.
  if (!dest.ip.isValid()) {
    auto ip = resolver_.resolve(dest.host, remap);
    if (!ip) return dialError(ip.error().text());
    dest.ip = *ip;
  }
  base::IpAddr dialIp = dest.ip;
  std::uint16_t dialPort = dest.port;
  if (auto mapped = remap.find(base::toLowerAscii(hostText) + ":" + std::to_string(dest.port));
      mapped != remap.end()) {
    dialIp = base::IpAddr::v4({127, 0, 0, 1});
    dialPort = mapped->second;
  }
  auto origin = connectTo(dialIp, dialPort, dialLimit);
  if (!origin) return dialError(origin.error().text());
  origin->setNoDelay();

  ConnectionMeta meta{
      .type = tunnel ? "HTTPS" : "HTTP",
      .sourceIp = source.ip.toString(),
      .sourcePort = source.port,
      .destinationIp = dest.ip.toString(),
      .destinationPort = dest.port,
      .host = dest.host,
      .inboundPort = core_.mixedPort(),
      .remoteDestination = base::joinHostPort(dialIp.toString(), std::to_string(dialPort))};
  // Opened before any reply is sent, so a failure here can still be answered with 502. The log
  // line for the carried connection follows only on success.
  auto connection = connections_.open(std::move(meta), route.chains, route.rule, route.rulePayload);
  if (!connection) return dialError(connection.error().text());
  log_.publish(LogLevel::info, "[TCP] " + sourceText + " --> " + destinationText + route.logTail);

  // Bytes the client sent beyond the head go first: after the 200 reply of a tunnel, or behind
  // the rewritten head of a plain request.
  bool sent = true;
  // For a tunnel without early bytes this stays empty, and the relay starts straight after the 200
  // reply.
  std::string first = rest;
  if (tunnel) {
    // sendAll returns an error that is true on failure, hence the negation.
    sent = !client.sendAll("HTTP/1.1 200 Connection established\r\n\r\n");
  } else {
    first = originHead(*head, *url) + rest;
  }
  if (sent && !first.empty()) {
    (*connection)->addUpload(static_cast<std::int64_t>(first.size()));
    sent = !origin->sendAll(first);
  }
  if (sent) relay(client, *origin, **connection);
  // No path returns between open and this line, so the table entry is removed whether sending
  // failed or the relay ended.
  connections_.remove((*connection)->id());
}

}  // namespace coredouble
