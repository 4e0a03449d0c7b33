// The Windows system proxy of the current user, pointed at the core's mixed port, with a
// restore journal in the data directory so that the previous setting comes back after a
// disconnect, a failed change, or a crash. Only a setting the client still owns is restored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"
#include "platform/ports.h"
#include "state/errors.h"

namespace state {

inline constexpr std::string_view proxyJournalFileName = "system-proxy-restore.json";
inline constexpr std::string_view proxyJournalTempPrefix = ".system-proxy-";
inline constexpr std::size_t maxProxyJournalSize = 65536;

inline constexpr std::string_view autoConfigUrlValue = "AutoConfigURL";
inline constexpr std::string_view proxyServerValue = "ProxyServer";
inline constexpr std::string_view proxyEnableValue = "ProxyEnable";

inline constexpr int minProxyPort = 1024;
inline constexpr int maxProxyPort = 65535;

// The setting before the client changed it, and the address it set.
struct ProxyJournal {
  std::int64_t version = 0;      // always 1
  std::string ownedAddress;      // "127.0.0.1:" + port, as written to ProxyServer
  bool serverPresent = false;    // ProxyServer existed
  std::string server;            // its data (empty when absent)
  std::uint32_t serverType = 0;  // REG_SZ (1) or REG_EXPAND_SZ (2); 0 when absent
  bool enablePresent = false;    // ProxyEnable existed
  std::uint32_t enabled = 0;     // its value (0 when absent)

  bool operator==(const ProxyJournal&) const = default;
};

// "127.0.0.1:<port>".
std::string ownedProxyAddress(int port);

// Whether a decoded journal may be acted on: version 1, an owned address of a port from 1024
// to 65535 written plainly in decimal, and a string type when the server was present.
bool validProxyJournal(const ProxyJournal& journal);

// The journal of a setting that readProxyJournal would not give back (see encodeProxyJournal).
inline const base::Error proxyJournalTooLarge =
    base::Error::make("system proxy journal over 65536 bytes");
inline const base::Error proxyJournalNotExact =
    base::Error::make("system proxy journal would not read back the same setting");

// The journal file's contents: one compact JSON object in the fixed key order and a line feed.
// Only a text that the reader takes back as this very record is given: one over 65536 bytes
// fails with proxyJournalTooLarge, one that would decode differently (text that is not UTF-8,
// a record that is not valid) with proxyJournalNotExact. So no journal is ever written that
// could not undo its change.
base::Result<std::string> encodeProxyJournal(const ProxyJournal& journal);
// Decodes and validates a journal's bytes (keys match regardless of letter case, unknown keys
// are ignored, missing ones are zero); anything else gives errors::proxyRestoreFailed.
base::Result<ProxyJournal> decodeProxyJournal(std::string_view bytes);

// Creates system-proxy-restore.json in dataDir from a new ".system-proxy-" file (flushed, then
// moved with MOVEFILE_WRITE_THROUGH only): an existing journal is never overwritten, the move
// fails instead.
base::Error writeProxyJournal(platform::Files& files, const std::string& dataDir,
                              const ProxyJournal& journal);
// Reads a journal. An open error is returned unchanged (platform::errors::notExist when there
// is none); a file over 65536 bytes or one that is not a valid journal gives
// errors::proxyRestoreFailed.
base::Result<ProxyJournal> readProxyJournal(platform::Files& files, const std::string& path);

// Tells running programs that the Internet settings changed (options 39, then 37).
void refreshInternetOptions(platform::InternetOptions& options);

// Points the system proxy at 127.0.0.1:<port>, journalling the previous setting first. Fails
// with errors::proxyChangeFailed, errors::proxyScriptInUse when an automatic configuration
// script is set, or the recovery's error. A previous server that could not be put back exactly
// (its journal over the reader's limit, or text that reached us as U+FFFD) is refused with
// errors::proxyChangeFailed before anything is written.
base::Error enableSystemProxy(const platform::Ports& ports, const std::string& dataDir, int port);
// Puts the journalled setting back if the registry still points at the owned address, and
// deletes the journal. No journal is no error; a journal that is not valid stays and gives
// errors::proxyRestoreFailed.
base::Error recoverSystemProxy(const platform::Ports& ports, const std::string& dataDir);
// Whether a valid journal owns 127.0.0.1:<port> and the registry points there with the proxy
// enabled. Changes nothing.
bool systemProxyMatches(const platform::Ports& ports, const std::string& dataDir, int port);

}  // namespace state
