#include "profile/unlock.h"

#include <chrono>
#include <memory>

#include "base/json.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "profile/errors.h"
#include "profile/service.h"

namespace profile {

namespace {

using namespace std::chrono_literals;

net::Client& unlockClient() {
  static const std::shared_ptr<net::Client> client = net::newClient(unlockClientOptions());
  return *client;
}

// {"password": ...} in compact form, in a buffer that is wiped when dropped. Empty when the
// encoder refuses.
base::SecretBuffer encodeBody(std::string_view password) {
  base::Json object = base::Json::object();
  // Filled in place, so that no temporary copy of the password is left behind.
  object["password"] = base::Json::string_t();
  auto& field = object["password"].get_ref<base::Json::string_t&>();
  field.assign(password);
  // Written straight into a wiped buffer: a growing string would free blocks holding parts of
  // the password.
  auto text = base::writeSecretJson(object);
  base::wipeAndClear(field);
  if (!text) return {};
  return std::move(*text);
}

}  // namespace

net::ClientOptions unlockClientOptions() {
  net::ClientOptions o;
  o.overallLimit = 15s;
  o.tlsHandshakeLimit = 8s;
  o.responseHeaderLimit = 12s;
  // Never through a proxy, whatever the environment or the Windows setting says.
  o.proxy = net::ProxyMode::none;
  o.http2 = true;
  o.keepAlive = true;
  return o;
}

std::string unlockUrl() {
  return "https://" + std::string(unlockHost) + ":" + std::to_string(servicePort) +
         std::string(unlockPath);
}

base::Error verifyUnlock(const base::Context& ctx, net::Client& client, std::string_view password) {
  if (password.empty() || password.size() > maxUnlockPasswordLength || !base::validUtf8(password))
    return errors::invalidPassword;
  base::SecretBuffer body = encodeBody(password);
  if (body.empty()) return errors::invalidPassword;

  net::Request request;
  request.method = "POST";
  request.url = unlockUrl();
  // The request owns the only copy of the encoded body from here on and wipes it when dropped.
  request.body = std::move(body);
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Cache-Control", "no-store");

  auto response = client.send(ctx, std::move(request));
  if (!response) return errors::unlockUnavailable;
  // The reply body is never read.
  response->body->close();
  switch (response->status) {
    case 204:
      return {};
    case 400:
      return errors::invalidPassword;
    case 401:
      return errors::wrongPassword;
    case 429:
      return errors::tooManyAttempts;
    default:
      return errors::unlockUnavailable;
  }
}

base::Error VerifyUnlockPassword(const base::Context& ctx, std::string_view password) {
  return verifyUnlock(ctx, unlockClient(), password);
}

}  // namespace profile
