// The owner of a Winsock socket; apart from scoped.h so that only the users of sockets take
// winsock2.h and ws2_32.
#pragma once

#include "base/win/prelude.h"
// The prelude first: winsock2.h after the lean windows.h.
#include <winsock2.h>

#include "base/win/scoped.h"

namespace base::win {

struct SocketTraits {
  using Value = SOCKET;
  static constexpr SOCKET empty() noexcept { return INVALID_SOCKET; }
  static bool valid(SOCKET s) noexcept { return s != INVALID_SOCKET; }
  static void close(SOCKET s) noexcept { closesocket(s); }
};
using Socket = Scoped<SocketTraits>;

}  // namespace base::win
