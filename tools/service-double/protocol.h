// fw-service-double: a local stand-in for the subscription service, for the client's tests (in
// process and, as a separate native process, for the Windows tests under Wine) and as the demo
// service. This header describes its command line, its exchanges and its control protocol and
// names their constants; it includes nothing but the standard library, so both builds use it.
//
// Command line
//   fw-service-double --dir DIR --hosts h1,h2,h3 [--script FILE] [--tls12]
//                     [--cert PEM --key PEM [--ca PEM]] [--no-stdin] [--lifetime SECONDS]
//                     [--unlock-host HOST] [--blocked-password TEXT]
//   --dir       folder for ca.pem, server.pem, server.key and the ready file (created if missing)
//   --hosts     the service hosts: all are served on the one HTTPS port and named (as DNS names,
//               never IP addresses: Wine's Schannel matches DNS names only) in the certificate.
//               Clients connect with an override "h1:31877 -> 127.0.0.1:PORT".
//   --script    the starting script (JSON, format below); without it no link exists
//   --tls12     offer TLS 1.2 at most (Wine's Schannel has no TLS 1.3)
//   --cert/--key  use this certificate chain and key instead of generating a CA in DIR; the
//               ready line then names --ca, or the --cert file when --ca is not given
//   --no-stdin  serve until SIGTERM/SIGINT only; otherwise also until stdin reaches EOF
//   --lifetime  exit after this many seconds at most (default 3600; 0: no limit)
//   --unlock-host  the host that answers the unlock exchange (default: the first of --hosts);
//               the other hosts answer it with 404
//   --blocked-password  the placeholder password of the disabled marker node, in the YAML
//               served for a disabled link and in the "profile:" line of "disabled" events
//               (default defaultBlockedPassword below, which the client build shares)
//
// When ready it prints one line on stdout and writes the same line to DIR/ready (atomically):
//   ready https=PORT control=PORT ca=ABSOLUTE_PATH
// Both ports are ephemeral ports of 127.0.0.1. Exit status: 0 after a clean stop, 2 for a bad
// command line, 1 when starting failed (unreadable or invalid script included; the reason on
// stderr, no ready line). DIR/ready is removed at exit.
//
// Service exchanges (HTTPS port; the Host header must name one of --hosts, else 421)
//   GET  /sub/TOKEN?...      the link's subscription, or 404 for a token the script lacks. A
//                            disabled link answers 200 with disabledConfiguration() below
//                            (its status, bodySize and location do not apply then).
//   GET  /sub-events/TOKEN   the event stream, or 404 for an unknown token, or the scripted
//                            refusal. Events are "event: KIND\ndata: REVISION\n\n"; a "disabled"
//                            event may carry "profile: NODE" (base64url without padding of the
//                            JSON object of the blocked node). REVISION is the SHA-256 of the
//                            bytes that GET /sub/TOKEN serves with 200 at that moment, as 64
//                            lower-case hex digits (so a disabled link has the revision of the
//                            disabled configuration).
//                            A new stream first gets the script's "open" items, then "alive"
//                            every aliveMs with the revision of the last event it got (the
//                            current revision when it got none); the interval restarts with
//                            every event sent. A change of the link pushes at once, to every
//                            open stream of that link, "refresh" with the new revision (new
//                            body, or enabled) or "disabled".
//   POST /vpn-unlock/v1      on the unlock host: {"password": "..."} is looked up in the
//                            script's unlock passwords; 400 for a body that is not such an
//                            object; otherwise the default status.
// Every request to the HTTPS port is recorded (see GET /requests). Answers are never
// compressed, so byte counts are exact.
//
// Script (PUT /script, --script FILE). Every key is optional; unknown keys are refused so typos
// surface; durations are in milliseconds.
//   {"description": "free text",
//    "links": {
//      "TOKEN": {                        token: 1 to 128 of A-Z a-z 0-9 _ + . - (not "." or "..")
//        "disabled": false,
//        "subscription": {
//          "status": 200,                 any status; 3xx with "location"
//          "body": "proxies: ...",        YAML text, served as it is with 200
//          "contentType": "text/yaml; charset=utf-8",
//          "location": "https://...",     sent as Location when not empty
//          "headerDelayMs": 0,            pause before the status line
//          "bodySize": 0                  > 0: the body followed by YAML comment lines up to
//                                         exactly this many bytes (at least the body's size)
//        },
//        "events": {
//          "status": 200,                 anything else refuses the stream with that status
//          "contentType": "text/event-stream",
//          "open": ["current"],           what a new stream gets first, in order: "current"
//                                         ("disabled" for a disabled link, else "refresh"),
//                                         "refresh", "alive", "disabled", or {"raw": "TEXT"}
//                                         written as it is (malformed or over-long lines);
//                                         [] with aliveMs 0 is a silent stream
//          "aliveMs": 30000,              0: no alive events
//          "blockedNode": true,           "disabled" events carry a valid "profile:" line
//          "closeAfterEvents": 0,         > 0: end the stream after this many events (raw text
//                                         does not count)
//          "closeCleanly": false,         end such a stream with the last chunk instead of
//                                         cutting the connection
//          "crlf": false                  end event lines with CR LF
//        }}},
//    "unlock": {"passwords": {"demo": 204, "slow": 429}, "defaultStatus": 401,
//               "headerDelayMs": 0}}
//
// Control endpoint (http://127.0.0.1:CONTROL)
//   PUT    /script                    replaces the whole script (the record stays). Open streams
//                                     of links that are gone or now refused are cut; the others
//                                     get "disabled" or "refresh" when the link's state or
//                                     revision changed. 204, or 400 with the reason as text.
//   GET    /links/TOKEN               {"revision": "...", "disabled": false, "open": 1,
//                                      "opened": 3}; 404 for an unknown token
//   PUT    /links/TOKEN/subscription  the body is the new YAML text of the link (created with
//                                     default settings when unknown); pushes "refresh" unless
//                                     the link is disabled, also for an unchanged body.
//                                     200 {"revision": "..."}
//   POST   /links/TOKEN/disable       optional body {"blockedNode": false}; serves the disabled
//                                     configuration and pushes "disabled". 200 {"revision"}
//   POST   /links/TOKEN/enable        serves the body again and pushes "refresh". 200 {"revision"}
//   POST   /links/TOKEN/events        the body, as it is, is written to every open stream of the
//                                     link. 200 {"streams": N}
//   POST   /links/TOKEN/close-streams cuts every open stream of the link (?clean=1: ends them
//                                     with the last chunk instead). 200 {"streams": N}
//   GET    /streams                   {"TOKEN": {"open": 1, "opened": 3}, ...} for every token
//                                     of the script and every token that had a stream.
//                                     ?token=T&open=N&opened=M&timeoutMs=W first waits up to W ms
//                                     (at most 30000) until T has exactly N open streams and at
//                                     least M opened so far (each condition only when given).
//   GET    /requests                  the record, oldest first:
//                                     [{"sequence": 1, "exchange": "subscription", "method": "GET",
//                                       "path": "/sub/abc", "query": "client=desktop&...",
//                                       "host": "h1.test:31877",
//                                       "headers": {"user-agent": "...", ...}, "body": ""}]
//                                     "exchange" is "subscription", "events", "unlock" or
//                                     "other"; "path" and "query" are the request target as sent;
//                                     header names are lower case, repeated ones joined by ", ";
//                                     the body is text (invalid UTF-8 as U+FFFD), the unlock
//                                     password included (this is a test tool).
//                                     ?exchange=E keeps one kind; ?atLeast=N&timeoutMs=W first
//                                     waits up to W ms (at most 30000) for N such requests.
//   DELETE /requests                  forgets the record. 204.
//   Unknown tokens give 404 on /links/TOKEN/...; bad bodies 400 with the reason as text. A POST
//   needs a Content-Length, 0 for no body (httplib refuses it otherwise).
#pragma once

#include <string_view>

namespace servicedouble::protocol {

inline constexpr std::string_view readyPrefix = "ready ";
inline constexpr std::string_view readyFile = "ready";

inline constexpr std::string_view subscriptionPrefix = "/sub/";
inline constexpr std::string_view eventsPrefix = "/sub-events/";
inline constexpr std::string_view unlockPath = "/vpn-unlock/v1";

inline constexpr std::string_view scriptPath = "/script";
inline constexpr std::string_view linksPrefix = "/links/";
inline constexpr std::string_view streamsPath = "/streams";
inline constexpr std::string_view requestsPath = "/requests";

// The port every service host has for the client; the double listens elsewhere and clients
// connect to it through their override.
inline constexpr int servicePort = 31877;

// The blocked node of a disabled account.
inline constexpr std::string_view blockedNodeName = "⛔ 账号已停用";
inline constexpr std::string_view blockedNodeType = "ss";
inline constexpr std::string_view blockedNodeServer = "127.0.0.1";
inline constexpr int blockedNodePort = 9;
inline constexpr std::string_view blockedNodeCipher = "aes-128-gcm";
// The placeholder password of the blocked node: 29 capital letters and underscores, the same
// value in the client build.
inline constexpr std::string_view defaultBlockedPassword = "TIDEFOLD_DISABLED_PLACEHOLDER";
static_assert(defaultBlockedPassword.size() == 29);

}  // namespace servicedouble::protocol
