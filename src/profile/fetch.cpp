#include "profile/fetch.h"

#include <chrono>
#include <memory>

#include "base/secret.h"
#include "profile/errors.h"
#include "profile/link.h"
#include "profile/service.h"

namespace profile {

namespace {

using namespace std::chrono_literals;

net::Client& fetchClient() {
  static const std::shared_ptr<net::Client> client = net::newClient(fetchClientOptions());
  return *client;
}

// Closes the body on every way out.
struct BodyCloser {
  net::Body* body;
  ~BodyCloser() {
    if (body) body->close();
  }
};

}  // namespace

net::ClientOptions fetchClientOptions() {
  net::ClientOptions o;
  o.overallLimit = 20s;
  o.proxy = net::ProxyMode::environment;
  o.keepAlive = true;
  return o;
}

base::Result<Subscription> fetchSubscription(const base::Context& ctx, net::Client& client,
                                             std::string_view link, std::string_view kind) {
  auto url = parseURL(link);
  if (!url) return base::fail(url.error());
  auto cls = clientClass(kind);
  if (!cls) return base::fail(errors::invalidParameters);

  // parseURL has checked that the query parses with one value per key.
  base::Query query = url->query();
  query.remove("target");
  query.set("format", "clash");
  query.set("client", std::string(*cls));
  query.set("refresh", "0");
  base::wipeAndClear(url->rawQuery);
  url->rawQuery = query.encode();
  url->forceQuery = false;

  net::Request request;
  request.method = "GET";
  request.url = url->toString();
  request.headers.set("Accept", "application/yaml, text/yaml, application/json");
  request.headers.set("User-Agent", "FerrowindVPN/1.0 Mihomo");

  auto response = client.send(ctx, std::move(request));
  if (!response) {
    if (base::is(response.error(), net::errors::invalidRequest))
      return base::fail(errors::invalidLink);
    return base::fail(errors::unreachable);
  }
  BodyCloser closer{response->body.get()};

  switch (response->status) {
    case 200: {
      // One byte more than a subscription may have tells an oversized one from a full one.
      auto body = response->body->readAll(maxConfigurationSize + 1);
      if (!body) {
        if (base::is(body.error(), net::errors::bodyTooLarge))
          return base::fail(errors::incompleteConfiguration);
        return base::fail(errors::unreachable);
      }
      if (ctx.err()) return base::fail(errors::unreachable);
      auto checked = parse(*body);
      if (!checked) return base::fail(checked.error());
      if (ctx.err()) return base::fail(errors::unreachable);
      return Subscription(std::move(*body), std::move(*checked));
    }
    case 401:
    case 403:
    case 404:
    case 410:
      return base::fail(errors::unauthorized);
    default:
      return base::fail(base::Error::wrap(
          errors::httpStatus, "订阅暂时无法读取（HTTP " + std::to_string(response->status) + "）"));
  }
}

base::Result<base::SecretBuffer> fetch(const base::Context& ctx, net::Client& client,
                                       std::string_view link, std::string_view kind) {
  auto got = fetchSubscription(ctx, client, link, kind);
  if (!got) return base::fail(got.error());
  return got->takeBytes();
}

base::Result<base::SecretBuffer> Fetch(const base::Context& ctx, std::string_view link,
                                       std::string_view kind) {
  return fetch(ctx, fetchClient(), link, kind);
}

base::Result<Subscription> FetchSubscription(const base::Context& ctx, std::string_view link,
                                             std::string_view kind) {
  return fetchSubscription(ctx, fetchClient(), link, kind);
}

}  // namespace profile
