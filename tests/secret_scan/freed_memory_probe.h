// A probe of freed memory: this test program replaces the global operator new and delete, and
// while a watch is on, every block given back to operator delete is searched for the watched
// markers before it is freed. A marker found there is a copy of a secret that was not zeroed.
//
// Only allocations through operator new are seen: blocks that C libraries (libcurl, OpenSSL,
// the system's data protection) take with malloc are outside the probe.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace probe {

// Starts a watch for these markers (at most 4, each 1 to 64 bytes; copied). Any earlier
// findings are dropped.
void watch(std::initializer_list<std::string_view> markers);

// Ends the watch. The sizes of the freed blocks that held a marker, oldest first (at most 64).
std::vector<std::size_t> stop();

// The blocks freed while the probe was on, whatever they held: shows that the probe saw the
// program's frees at all.
std::size_t scanned();

}  // namespace probe
