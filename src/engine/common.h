// Small helpers shared by the engine's own files.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace engine {

// The group the core lists over all others; shown only in global mode.
inline constexpr std::string_view globalGroup = "GLOBAL";

// A controller reply member of the wrong type, worded as the core's own decoder words it.
inline base::Error typeError(std::string_view what) {
  return base::Error::wrap(base::jsonErrors::type, "json: cannot unmarshal " + std::string(what));
}

// Ends a derived context when the call that made it returns.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// Closes a response body on every path.
struct CloseOnExit {
  net::Body& body;
  ~CloseOnExit() { body.close(); }
};

}  // namespace engine
