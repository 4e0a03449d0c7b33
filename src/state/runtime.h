// Runtime directories: one private, freshly made directory in the data directory per run of
// the proxy core (and per installation of the logon task), seeded with the core's geodata, and
// swept at start-up when an earlier run left it behind.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace state {

inline constexpr std::string_view runtimePrefix = "session-";

// Full access for LocalSystem and the Administrators only, nothing inherited from the data
// directory, and a High mandatory label with no-write-up; all of it inherited by what is
// written inside.
inline constexpr std::string_view runtimeSddl =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)S:(ML;OICI;NW;;;HI)";

// The core's geodata files, in the order they are copied.
inline constexpr std::array<std::string_view, 4> geodataFiles{"GeoSite.dat", "GeoIP.dat",
                                                              "geoip.metadb", "ASN.mmdb"};

// Makes "session-" + 32 random lowercase hex digits inside dataDir, created in one step with
// runtimeSddl, and returns its full path. The random source's, the descriptor's or the
// creation's error is returned unchanged; an existing name is an error too.
base::Result<std::string> newRuntime(platform::Files& files, const std::string& dataDir);

// Copies the geodata files, in order, from sourceDir into runtimeDir (mode 0600). The first
// read or write error is returned unchanged, and an empty source file fails with
// platform::errors::unexpectedEof; files copied before stay.
base::Error seedGeodata(platform::Files& files, const std::string& sourceDir,
                        const std::string& runtimeDir);

// Whether a directory entry is a leftover runtime directory: "session-" and exactly 32 hex
// digits of either case, a directory, and not a link.
bool isRuntimeDirectory(const platform::DirEntry& entry);

// Removes every leftover runtime directory in dataDir, in listing order. A listing error or
// the first removal error (other than "does not exist") ends the sweep and is returned.
base::Error clearOldRuntime(platform::Files& files, const std::string& dataDir);

}  // namespace state
