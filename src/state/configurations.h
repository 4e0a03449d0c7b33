// Named configurations: up to 16 subscription links under the user's own names, sealed in
// configurations-v1.bin; the operation that makes a link the active subscription while keeping
// the logon-start options in step; and the check whether logon start may resume a link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/ports.h"
#include "state/errors.h"
#include "state/startup.h"

namespace state {

namespace errors {
// A timestamp that is not in the strict RFC 3339 form.
inline const base::Error invalidTime = base::Error::make("invalid RFC 3339 time");
// A time that cannot be written: its year in its own offset is not 0 to 9999 (or its fields are
// out of range).
inline const base::Error timeOutOfRange =
    base::Error::make("Time.MarshalJSON: year outside of range [0,9999]");
}  // namespace errors

inline constexpr std::size_t maxConfigurations = 16;
inline constexpr std::size_t maxConfigurationNameRunes = 64;
// The list's JSON is refused on save above this size.
inline constexpr std::size_t maxConfigurationsJson = 159744;
inline constexpr std::string_view defaultConfigurationName = "FerroWind";

// A point in time with the UTC offset it is written with. The default value is the zero time,
// 0001-01-01T00:00:00Z, which stands for "never saved".
struct SavedTime {
  std::int64_t seconds = 0;      // since 0001-01-01T00:00:00Z
  std::int32_t nanoseconds = 0;  // 0 to 999999999
  std::int32_t offset = 0;       // seconds east of UTC

  bool isZero() const noexcept { return seconds == 0 && nanoseconds == 0; }
  bool operator==(const SavedTime&) const = default;
};

// Seconds from 0001-01-01 to 1970-01-01, both UTC.
inline constexpr std::int64_t unixToSavedSeconds = 62135596800;

// The instant `t` with the given offset (cut to whole minutes, at most 23:59 either way, as the
// text can hold it), and with the system's local offset at that instant
// (platform::localUtcOffset).
SavedTime savedTimeAt(std::chrono::system_clock::time_point t, std::int32_t offset);
SavedTime localSavedTime(std::chrono::system_clock::time_point t);

// RFC 3339 with the time's own offset ("Z" for 0) and up to nine fraction digits, trailing
// zeros dropped: 2025-03-01T09:07:05.12+08:00. A year outside 0 to 9999, an offset beyond 23:59
// or a fraction of a second or more is errors::timeOutOfRange.
base::Result<std::string> formatSavedTime(const SavedTime& t);
// The strict RFC 3339 form: "T" and "Z" in capitals, a "." before the fraction (digits past the
// ninth are dropped), offsets up to 23:59. Fails with errors::invalidTime.
base::Result<SavedTime> parseSavedTime(std::string_view text);

struct NamedConfiguration {
  std::string name;  // the user's name for the entry
  std::string link;  // canonical subscription link
  SavedTime saved;   // last saved; the zero time when never saved

  bool operator==(const NamedConfiguration&) const = default;
};
using NamedConfigurations = std::vector<NamedConfiguration>;

// Not empty, valid UTF-8, at most 64 code points, no "://" and no control character (U+0000 to
// U+001F, U+007F to U+009F). Names are not trimmed here.
bool validConfigurationName(std::string_view name);
// The list rules: at most 16 entries; valid names; links of at most 4096 bytes that link
// validation accepts and returns unchanged; no name repeated under simple case folding and no
// link repeated byte for byte. A breach is errors::passwordVault.
base::Error validateNamedConfigurations(std::span<const NamedConfiguration> list);
// "FerroWind", else the first of "FerroWind 2", "FerroWind 3", ... that no entry uses as its
// name, compared under simple case folding.
std::string nextConfigurationName(std::span<const NamedConfiguration> list);

// The list's JSON: a compact array in list order, or null for the empty list. It is not
// validated here; the caller wipes the text.
base::Result<std::string> encodeNamedConfigurations(std::span<const NamedConfiguration> list);
// Decodes and validates the list's JSON (null and [] are the empty list; keys match regardless
// of letter case; other keys are ignored). Any failure is errors::passwordVault.
base::Result<NamedConfigurations> decodeNamedConfigurations(std::string_view json);

// The list in configurations-v1.bin of dataDir. A missing file is the empty list; every other
// failure is errors::passwordVault.
base::Result<NamedConfigurations> loadNamedConfigurations(const platform::Ports& ports,
                                                          const std::string& dataDir);
// Checks the list rules (a breach writes nothing), encodes the list and seals it into
// configurations-v1.bin (atomic replace). JSON of more than 159744 bytes is
// errors::passwordVault; a sealing or writing error is returned unchanged.
base::Error saveNamedConfigurations(const platform::Ports& ports, const std::string& dataDir,
                                    std::span<const NamedConfiguration> list);

// Whether logon start may connect with `link`: it must be a canonical link, and where the
// active link file or the list exist (looked at without following links), the active link must
// be this link and the list must hold it.
bool mayResumeStartupSubscription(const platform::Ports& ports, const std::string& dataDir,
                                  const std::string& subscriptionPath, std::string_view link);

// The part of the application object that setLocalActiveSubscription reads and changes.
class ActiveSubscriptionState {
 public:
  virtual ~ActiveSubscriptionState() = default;
  virtual const platform::Ports& ports() const = 0;
  // The data directory and the path of subscription-v2.bin in it.
  virtual const std::string& dataDirectory() const = 0;
  virtual const std::string& subscriptionPath() const = 0;
  // The active subscription link; empty when none.
  virtual const std::string& activeLink() const = 0;
  virtual void setActiveLink(std::string link) = 0;
  // Logon start is on, and the startup options as last loaded or stored.
  virtual bool startupEnabled() const = 0;
  virtual const StartupOptions& startupOptions() const = 0;
  virtual void setStartupOptions(StartupOptions options) = 0;
  // Logon start was removed: turn the flag off and uncheck the logon-start check box.
  virtual void startupDisabled() = 0;
};

// Makes `link` (possibly empty) the active subscription: stores it in subscription-v2.bin and,
// with logon start on, the link and intent in startup.bin. The two files never disagree about
// the link while logon start stays on: when the options cannot be stored, the previous link is
// stored again, and when that fails too, logon start is removed. A link equal to the active one
// writes nothing.
base::Error setLocalActiveSubscription(ActiveSubscriptionState& app, std::string_view link);

}  // namespace state
