// The engine's error values. The connect commands turn the shared ones into the user's texts;
// they are compared by identity (`base::is`).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace engine::errors {

using base::Error;

inline const Error couldNotFetchProfile = Error::make("could not fetch profile");
inline const Error couldNotStartCore = Error::make("could not start tunnel core");
inline const Error noVerifiedDirectRoute =
    Error::make("no verified direct route for subscription control");
inline const Error invalidConnectionProfile = Error::make("invalid connection profile");
inline const Error geodataUnavailable = Error::make("installed geodata could not be loaded");
inline const Error tunnelDidNotStart = Error::make("tunnel did not start");
inline const Error coreExitedDuringStartup = Error::make("tunnel core exited during startup");
inline const Error systemProxyFailed = Error::make("could not configure Windows system proxy");

// A controller reply with a status other than 200 or 204 (not one of the shared values).
inline const Error controllerRequestFailed = Error::make("tunnel controller request failed");

}  // namespace engine::errors

namespace engine {

// A controller reply member of the wrong type, worded as the core's own decoder words it.
inline base::Error typeError(std::string_view what) {
  return base::Error::wrap(base::jsonErrors::type, "json: cannot unmarshal " + std::string(what));
}

}  // namespace engine
