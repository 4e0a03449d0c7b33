#include "state/system_proxy.h"

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace state {

namespace {

using platform::errors::notExist;

std::string journalPath(const std::string& dataDir) {
  return platform::joinPath(dataDir, proxyJournalFileName);
}

bool isNotExist(const base::Error& err) {
  return base::is(err, notExist);
}

// Whether a string read through the registry port is the value itself. The port hands over
// UTF-8 and turns an unpaired UTF-16 surrogate into U+FFFD, so a U+FFFD may stand for data
// that writing the text back would not reproduce; such a server is never journalled.
// Bytes that are not UTF-8 decode as U+FFFD too.
bool readExactly(std::string_view text) {
  for (base::RuneAt r : base::runes(text))
    if (r.rune == base::runeError) return false;
  return true;
}

}  // namespace

std::string ownedProxyAddress(int port) {
  char text[32];
  std::snprintf(text, sizeof text, "127.0.0.1:%d", port);
  return text;
}

bool validProxyJournal(const ProxyJournal& journal) {
  if (journal.version != 1) return false;
  constexpr std::string_view host = "127.0.0.1:";
  const std::string_view address = journal.ownedAddress;
  if (!address.starts_with(host)) return false;
  const std::string_view digits = address.substr(host.size());
  // Digits only: parseUint would also take a sign.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  auto port = base::parseUint(digits, 32);
  if (!port || *port < minProxyPort || *port > maxProxyPort) return false;
  // Formatted again it must give the same text: no leading zeros.
  if (ownedProxyAddress(static_cast<int>(*port)) != address) return false;
  if (journal.serverPresent && journal.serverType != platform::regSz &&
      journal.serverType != platform::regExpandSz)
    return false;
  return true;
}

base::Result<std::string> encodeProxyJournal(const ProxyJournal& journal) {
  base::Json object = base::Json::object();
  object["Version"] = journal.version;
  object["OwnedAddress"] = journal.ownedAddress;
  object["ServerPresent"] = journal.serverPresent;
  object["Server"] = journal.server;
  object["ServerType"] = journal.serverType;
  object["EnablePresent"] = journal.enablePresent;
  object["Enabled"] = journal.enabled;
  auto text = base::writeJson(object);
  if (!text) return base::fail(text.error());
  *text += '\n';
  // The reader's limit and its decoding decide what can ever be restored.
  if (text->size() > maxProxyJournalSize) return base::fail(proxyJournalTooLarge);
  auto back = decodeProxyJournal(*text);
  if (!back || *back != journal) return base::fail(proxyJournalNotExact);
  return text;
}

base::Result<ProxyJournal> decodeProxyJournal(std::string_view bytes) {
  auto json = base::parseJson(bytes);
  if (!json) return base::fail(errors::proxyRestoreFailed);
  ProxyJournal journal;
  // A JSON null decodes to the zero record, which is not valid; other non-objects fail here.
  if (!json->is_null()) {
    if (!json->is_object()) return base::fail(errors::proxyRestoreFailed);
    const base::Json& o = *json;
    for (base::Error err : {base::readField(o, "Version", journal.version),
                            base::readField(o, "OwnedAddress", journal.ownedAddress),
                            base::readField(o, "ServerPresent", journal.serverPresent),
                            base::readField(o, "Server", journal.server),
                            base::readField(o, "ServerType", journal.serverType),
                            base::readField(o, "EnablePresent", journal.enablePresent),
                            base::readField(o, "Enabled", journal.enabled)})
      if (err) return base::fail(errors::proxyRestoreFailed);
  }
  if (!validProxyJournal(journal)) return base::fail(errors::proxyRestoreFailed);
  return journal;
}

base::Error writeProxyJournal(platform::Files& files, const std::string& dataDir,
                              const ProxyJournal& journal) {
  auto text = encodeProxyJournal(journal);
  if (!text) return text.error();
  // Never over a journal already there (no moveReplaceExisting): that one holds the user's own
  // settings, and the move fails with errors::exist instead.
  return platform::writeFileAtomically(files, journalPath(dataDir), proxyJournalTempPrefix, *text,
                                       platform::moveWriteThrough);
}

base::Result<ProxyJournal> readProxyJournal(platform::Files& files, const std::string& path) {
  auto file = files.open(path, platform::OpenMode::read);
  if (!file) return base::fail(file.error());
  auto bytes = platform::readAtMost(**file, maxProxyJournalSize + 1);
  (*file)->close();
  if (!bytes || bytes->size() > maxProxyJournalSize) return base::fail(errors::proxyRestoreFailed);
  return decodeProxyJournal(bytes->view());
}

void refreshInternetOptions(platform::InternetOptions& options) {
  options.setOption(platform::internetOptionSettingsChanged);
  options.setOption(platform::internetOptionRefresh);
}

base::Error enableSystemProxy(const platform::Ports& ports, const std::string& dataDir, int port) {
  if (port < minProxyPort || port > maxProxyPort) return errors::proxyChangeFailed;
  if (base::Error err = recoverSystemProxy(ports, dataDir)) return err;

  auto key = ports.internetSettings->open(platform::KeyAccess::querySet);
  if (!key) return errors::proxyChangeFailed;
  platform::RegistryKey& settings = **key;

  auto script = settings.readString(autoConfigUrlValue);
  if (!script && !isNotExist(script.error())) return errors::proxyChangeFailed;
  if (script && !base::trimSpace(script->value).empty()) return errors::proxyScriptInUse;

  ProxyJournal journal;
  journal.version = 1;
  journal.ownedAddress = ownedProxyAddress(port);

  auto server = settings.readString(proxyServerValue);
  if (!server && !isNotExist(server.error())) return errors::proxyChangeFailed;
  if (server) {
    if (!readExactly(server->value)) return errors::proxyChangeFailed;
    journal.serverPresent = true;
    journal.server = server->value;
    journal.serverType = server->type;
  }
  auto enable = settings.readInteger(proxyEnableValue);
  if (!enable && !isNotExist(enable.error())) return errors::proxyChangeFailed;
  if (enable) {
    if (enable->type != platform::regDword) return errors::proxyChangeFailed;
    journal.enablePresent = true;
    journal.enabled = static_cast<std::uint32_t>(enable->value);
  }

  // A journal that could not be read back would leave the change impossible to undo: refuse it
  // before even a temporary file exists.
  if (!encodeProxyJournal(journal)) return errors::proxyChangeFailed;
  if (writeProxyJournal(*ports.files, dataDir, journal)) return errors::proxyChangeFailed;

  base::Error written =
      settings.writeString(proxyServerValue, journal.ownedAddress, platform::regSz);
  if (!written) written = settings.writeDword(proxyEnableValue, 1);
  if (written) {
    key->reset();
    return base::joinErrors({errors::proxyChangeFailed, recoverSystemProxy(ports, dataDir)});
  }
  refreshInternetOptions(*ports.internetOptions);
  return {};
}

base::Error recoverSystemProxy(const platform::Ports& ports, const std::string& dataDir) {
  const std::string path = journalPath(dataDir);
  auto journal = readProxyJournal(*ports.files, path);
  if (!journal) return isNotExist(journal.error()) ? base::Error() : errors::proxyRestoreFailed;

  {
    auto key = ports.internetSettings->open(platform::KeyAccess::querySet);
    if (!key) return errors::proxyRestoreFailed;
    platform::RegistryKey& settings = **key;

    auto server = settings.readString(proxyServerValue);
    if (!server && !isNotExist(server.error())) return errors::proxyRestoreFailed;
    const std::string current = server ? server->value : std::string();

    if (current == journal->ownedAddress) {
      auto enable = settings.readInteger(proxyEnableValue);
      if (!enable && !isNotExist(enable.error())) return errors::proxyRestoreFailed;
      // A proxy the user switched off meanwhile stays off.
      if (enable && enable->type == platform::regDword && enable->value == 1) {
        base::Error err = journal->enablePresent
                              ? settings.writeDword(proxyEnableValue, journal->enabled)
                              : settings.deleteValue(proxyEnableValue);
        if (err) return errors::proxyRestoreFailed;
      }
      base::Error err;
      if (!journal->serverPresent) {
        err = settings.deleteValue(proxyServerValue);
      } else {
        err = settings.writeString(
            proxyServerValue, journal->server,
            journal->serverType == platform::regExpandSz ? platform::regExpandSz : platform::regSz);
      }
      if (err) return errors::proxyRestoreFailed;
      refreshInternetOptions(*ports.internetOptions);
    }
  }

  base::Error removed = ports.files->remove(path);
  if (removed && !isNotExist(removed)) return errors::proxyRestoreFailed;
  return {};
}

bool systemProxyMatches(const platform::Ports& ports, const std::string& dataDir, int port) {
  auto journal = readProxyJournal(*ports.files, journalPath(dataDir));
  if (!journal) return false;
  if (journal->ownedAddress != ownedProxyAddress(port)) return false;
  auto key = ports.internetSettings->open(platform::KeyAccess::query);
  if (!key) return false;
  auto server = (*key)->readString(proxyServerValue);
  if (!server || server->value != journal->ownedAddress) return false;
  auto enable = (*key)->readInteger(proxyEnableValue);
  return enable && enable->type == platform::regDword && enable->value == 1;
}

}  // namespace state
