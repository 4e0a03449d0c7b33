#include "platform/resolver.h"

#include <memory>
#include <thread>

#include "base/channel.h"
#include "platform/resolver_system.h"

namespace platform {

namespace {

using Addresses = base::Result<std::vector<base::IpAddr>>;

class SystemResolver final : public Resolver {
 public:
  Addresses lookupHost(const base::Context& ctx, const std::string& host) override {
    if (base::Error e = ctx.err()) return base::fail(e);
    // getaddrinfo cannot be interrupted: it runs on a thread of its own that leaves its answer
    // in the channel, and a caller whose context ends first stops waiting for it.
    auto answer = base::makeChannel<Addresses>(1);
    try {
      std::thread([answer, host] { answer->trySend(lookupHostBlocking(host)); }).detach();
    } catch (const std::system_error& e) {
      return base::fail(base::newError(std::string("host lookup: ") + e.what()));
    }
    auto got = answer->receive(ctx);
    if (!got) return base::fail(got.error());
    return std::move(*got);
  }
};

}  // namespace

Resolver& systemResolver() {
  static SystemResolver resolver;
  return resolver;
}

}  // namespace platform
