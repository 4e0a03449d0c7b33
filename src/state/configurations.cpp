#include "state/configurations.h"

#include "base/json.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "platform/errors.h"
#include "platform/local_time.h"
#include "profile/link.h"
#include "state/protected_files.h"
#include "state/secret_json.h"

namespace state {

namespace {

constexpr std::int64_t secondsPerDay = 86400;
constexpr std::int32_t maxOffset = (23 * 60 + 59) * 60;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void appendDigits(std::string& out, unsigned value, int width) {
  char buffer[16];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

// The digits s[from, from + n) as a number, or -1 when one is not a digit.
int digits(std::string_view s, std::size_t from, std::size_t n) {
  int value = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool isLeap(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

void wipeList(NamedConfigurations& list) {
  for (NamedConfiguration& entry : list) base::wipeAndClear(entry.link);
}

// Link validation accepts the link and gives it back unchanged.
bool canonicalLink(std::string_view link) {
  if (link.size() > maxLinkSize) return false;
  auto canonical = profile::ValidateURL(link);
  if (!canonical) return false;
  const bool same = *canonical == link;
  base::wipeAndClear(*canonical);
  return same;
}

bool isNotExist(const base::Error& err) {
  return base::is(err, platform::errors::notExist);
}

}  // namespace

// --- saved times -----------------------------------------------------------------------------

SavedTime savedTimeAt(std::chrono::system_clock::time_point t, std::int32_t offset) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  SavedTime out;
  const std::int64_t unixSeconds = floorDiv(ns, 1'000'000'000);
  out.seconds = unixSeconds + unixToSavedSeconds;
  out.nanoseconds = static_cast<std::int32_t>(ns - unixSeconds * 1'000'000'000);
  offset = offset / 60 * 60;
  out.offset = offset > maxOffset ? maxOffset : offset < -maxOffset ? -maxOffset : offset;
  return out;
}

SavedTime localSavedTime(std::chrono::system_clock::time_point t) {
  const auto unixSeconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return savedTimeAt(t, platform::localUtcOffset(unixSeconds));
}

base::Result<std::string> formatSavedTime(const SavedTime& t) {
  using namespace std::chrono;
  // Far outside the years that can be written; keeps the arithmetic below from overflowing.
  constexpr std::int64_t bound = 400'000'000'000;  // about 12700 years
  if (t.seconds < -bound || t.seconds > bound || t.offset < -maxOffset || t.offset > maxOffset ||
      t.nanoseconds < 0 || t.nanoseconds > 999'999'999)
    return base::fail(errors::timeOutOfRange);
  const std::int64_t local = t.seconds - unixToSavedSeconds + t.offset;
  const std::int64_t day = floorDiv(local, secondsPerDay);
  const std::int64_t second = local - day * secondsPerDay;
  const year_month_day date{sys_days{days{day}}};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return base::fail(errors::timeOutOfRange);

  std::string out;
  appendDigits(out, static_cast<unsigned>(year), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, static_cast<unsigned>(second / 3600), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(second / 60 % 60), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(second % 60), 2);
  if (t.nanoseconds != 0) {
    std::string fraction;
    appendDigits(fraction, static_cast<unsigned>(t.nanoseconds), 9);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  const std::int32_t minutes = t.offset / 60;
  if (minutes == 0) {
    out += 'Z';
  } else {
    const unsigned m = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
    out += minutes < 0 ? '-' : '+';
    appendDigits(out, m / 60, 2);
    out += ':';
    appendDigits(out, m % 60, 2);
  }
  return out;
}

base::Result<SavedTime> parseSavedTime(std::string_view s) {
  using namespace std::chrono;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return base::fail(errors::invalidTime);
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return base::fail(errors::invalidTime);
  s.remove_prefix(19);

  SavedTime t;
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    std::size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // Nanoseconds: the first nine digits, padded; later ones are dropped.
    std::int32_t nanos = 0;
    for (std::size_t i = 1; i <= 9; ++i) nanos = nanos * 10 + (i < n ? s[i] - '0' : 0);
    t.nanoseconds = nanos;
    s.remove_prefix(n);
  }
  if (s != "Z") {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':')
      return base::fail(errors::invalidTime);
    const int zoneHours = digits(s, 1, 2), zoneMinutes = digits(s, 4, 2);
    if (zoneHours < 0 || zoneHours > 23 || zoneMinutes < 0 || zoneMinutes > 59)
      return base::fail(errors::invalidTime);
    t.offset = (zoneHours * 60 + zoneMinutes) * 60 * (s[0] == '-' ? -1 : 1);
  }
  const sys_days date{std::chrono::year{year} / month / day};
  const std::int64_t local =
      static_cast<std::int64_t>(date.time_since_epoch().count()) * secondsPerDay + hour * 3600 +
      minute * 60 + second;
  t.seconds = local - t.offset + unixToSavedSeconds;
  return t;
}

// --- names and list rules ----------------------------------------------------------------------

bool validConfigurationName(std::string_view name) {
  if (name.empty() || !base::validUtf8(name)) return false;
  if (base::runeCount(name) > maxConfigurationNameRunes) return false;
  if (name.find("://") != std::string_view::npos) return false;
  for (base::RuneAt r : base::runes(name))
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return false;
  return true;
}

base::Error validateNamedConfigurations(std::span<const NamedConfiguration> list) {
  if (list.size() > maxConfigurations) return errors::passwordVault;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const NamedConfiguration& entry = list[i];
    if (!validConfigurationName(entry.name) || !canonicalLink(entry.link))
      return errors::passwordVault;
    for (std::size_t j = 0; j < i; ++j)
      if (base::equalFold(list[j].name, entry.name) || list[j].link == entry.link)
        return errors::passwordVault;
  }
  return {};
}

std::string nextConfigurationName(std::span<const NamedConfiguration> list) {
  for (std::size_t n = 1;; ++n) {
    std::string name(defaultConfigurationName);
    if (n > 1) name += " " + std::to_string(n);
    bool used = false;
    for (const NamedConfiguration& entry : list) used = used || base::equalFold(entry.name, name);
    if (!used) return name;
  }
}

// --- the list's JSON and file ------------------------------------------------------------------

base::Result<std::string> encodeNamedConfigurations(std::span<const NamedConfiguration> list) {
  if (list.empty()) return std::string("null");
  base::Json array = base::Json::array();
  JsonWiper wiper(array);
  for (const NamedConfiguration& entry : list) {
    auto saved = formatSavedTime(entry.saved);
    if (!saved) return base::fail(saved.error());
    base::Json object = base::Json::object();
    object["name"] = entry.name;
    object["link"] = entry.link;
    object["saved"] = std::move(*saved);
    array.push_back(std::move(object));
  }
  return base::writeJson(array);
}

base::Result<NamedConfigurations> decodeNamedConfigurations(std::string_view json) {
  auto parsed = base::parseJson(json);
  if (!parsed) return base::fail(errors::passwordVault);
  JsonWiper wiper(*parsed);
  NamedConfigurations list;
  auto refuse = [&list] {
    wipeList(list);
    return base::fail(errors::passwordVault);
  };
  // null is the empty list.
  if (!parsed->is_null()) {
    if (!parsed->is_array()) return refuse();
    for (const base::Json& item : *parsed) {
      NamedConfiguration& entry = list.emplace_back();
      // A null element stays the zero entry, which the name rule then refuses.
      if (item.is_null()) continue;
      if (!item.is_object()) return refuse();
      if (base::readField(item, "name", entry.name) || base::readField(item, "link", entry.link))
        return refuse();
      const base::Json* saved = base::findMember(item, "saved");
      if (saved && !saved->is_null()) {
        if (!saved->is_string()) return refuse();
        auto time = parseSavedTime(saved->get_ref<const std::string&>());
        if (!time) return refuse();
        entry.saved = *time;
      }
    }
  }
  if (validateNamedConfigurations(list)) return refuse();
  return list;
}

base::Result<NamedConfigurations> loadNamedConfigurations(const platform::Ports& ports,
                                                          const std::string& dataDir) {
  auto plain =
      unsealFile(ports, platform::joinPath(dataDir, configurationsFileName), configurationsStore);
  if (!plain) {
    if (isNotExist(plain.error())) return NamedConfigurations{};
    return base::fail(errors::passwordVault);
  }
  auto list = decodeNamedConfigurations(plain->view());
  freeBlob(*plain);
  return list;
}

base::Error saveNamedConfigurations(const platform::Ports& ports, const std::string& dataDir,
                                    std::span<const NamedConfiguration> list) {
  if (base::Error err = validateNamedConfigurations(list)) return err;
  auto json = encodeNamedConfigurations(list);
  if (!json) return json.error();
  if (json->size() > maxConfigurationsJson) {
    base::wipeAndClear(*json);
    return errors::passwordVault;
  }
  base::Error err = sealToFile(ports, platform::joinPath(dataDir, configurationsFileName),
                               configurationsStore, *json);
  base::wipeAndClear(*json);
  return err;
}

// --- logon start and the active link -----------------------------------------------------------

bool mayResumeStartupSubscription(const platform::Ports& ports, const std::string& dataDir,
                                  const std::string& subscriptionPath, std::string_view link) {
  if (!canonicalLink(link)) return false;
  platform::Files& files = *ports.files;
  const std::string listPath = platform::joinPath(dataDir, configurationsFileName);
  auto active = files.stat(subscriptionPath);
  auto stored = files.stat(listPath);
  const bool noActive = !active && isNotExist(active.error());
  const bool noList = !stored && isNotExist(stored.error());
  // A first run: nothing says the link is not the user's.
  if (noActive && noList) return true;

  if (!active || active->type != platform::FileType::regular) return false;
  auto current = loadLocalSubscription(ports, subscriptionPath);
  if (!current) return false;
  const bool same = *current == link;
  base::wipeAndClear(*current);
  if (!same) return false;

  if (noList) return true;
  if (!stored || stored->type != platform::FileType::regular) return false;
  auto list = loadNamedConfigurations(ports, dataDir);
  if (!list) return false;
  bool listed = false;
  for (const NamedConfiguration& entry : *list) listed = listed || entry.link == link;
  wipeList(*list);
  return listed;
}

base::Error setLocalActiveSubscription(ActiveSubscriptionState& app, std::string_view link) {
  if (link == app.activeLink()) return {};
  const platform::Ports& ports = app.ports();
  const std::string previous = app.activeLink();
  if (base::Error err = saveLocalSubscription(ports, app.subscriptionPath(), link)) return err;

  if (app.startupEnabled()) {
    StartupOptions options = app.startupOptions();
    if (options.link.empty()) options.intent = !link.empty();
    options.link = link;
    if (link.empty()) options.intent = false;
    if (base::Error stored = storeStartup(ports, app.dataDirectory(), options)) {
      base::wipeAndClear(options.link);
      if (!saveLocalSubscription(ports, app.subscriptionPath(), previous)) return stored;
      // The file keeps the new link while startup.bin names the old one: logon start must go,
      // or the next logon would resume a link that is no longer the active one.
      app.setActiveLink(std::string(link));
      removeStartupTask(ports, app.dataDirectory());
      app.startupDisabled();
      return stored;
    }
    app.setStartupOptions(std::move(options));
  }
  app.setActiveLink(std::string(link));
  return {};
}

}  // namespace state
