#include "core-double/controller.h"

#include <httplib.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "core-double/socket.h"

namespace coredouble {
namespace {

constexpr const char* jsonType = "application/json; charset=utf-8";

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (!reply.body.empty()) res.set_content(reply.body, jsonType);
}

std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

}  // namespace

struct Controller::Impl {
  Impl(Core& c, ConnectionTable& t, LogHub& l) : core(c), connections(t), log(l) {}
  Core& core;
  ConnectionTable& connections;
  LogHub& log;
  httplib::Server server;
  std::uint16_t port = 0;
};

Controller::Controller(Core& core, ConnectionTable& connections, LogHub& log)
    : impl_(std::make_unique<Impl>(core, connections, log)) {
  httplib::Server& s = impl_->server;
  Impl* d = impl_.get();
  s.new_task_queue = [] { return new httplib::ThreadPool(threads); };
  // httplib's own options would let a second listener share the port (SO_REUSEPORT natively).
  s.set_socket_options([](socket_t sock) { setListenOptions(sock); });
  // httplib writes a reply's head and its body in two writes; with Nagle's algorithm the body
  // waited for the client's delayed acknowledgement of the head, about 40 ms per reply on a
  // kept-alive connection. The option is set on the listener and accepted connections take it
  // over from there.
  s.set_tcp_nodelay(true);
  // The core answers any number of requests on one connection; httplib would close it after
  // five.
  s.set_keep_alive_max_count(std::size_t(1) << 20);
  s.set_payload_max_length(std::size_t(64) << 20);

  s.set_pre_routing_handler([d](const httplib::Request& req, httplib::Response& res) {
    if (d->core.authorized(req.get_header_value("Authorization")))
      return httplib::Server::HandlerResponse::Unhandled;
    send(res, {401, R"({"message":"Unauthorized"})"});
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send(res, {500, R"({"message":"internal error"})"});
  });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    send(res, {200, R"({"hello":"mihomo"})"});
  });
  s.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    send(res, {200, R"({"meta":true,"version":"core-double"})"});
  });

  s.Get("/configs",
        [d](const httplib::Request&, httplib::Response& res) { send(res, d->core.getConfigs()); });
  s.Patch("/configs", [d](const httplib::Request& req, httplib::Response& res) {
    send(res, d->core.patchConfigs(req.body));
  });
  s.Put("/configs", [d](const httplib::Request& req, httplib::Response& res) {
    send(res, d->core.putConfigs(req.body));
  });

  // httplib hands the path over decoded, so names arrive unescaped; (.+) keeps a name that
  // held an escaped "/".
  s.Get("/proxies",
        [d](const httplib::Request&, httplib::Response& res) { send(res, d->core.getProxies()); });
  s.Get(R"(/proxies/(.+))", [d](const httplib::Request& req, httplib::Response& res) {
    send(res, d->core.getProxy(req.matches[1]));
  });
  s.Put(R"(/proxies/(.+))", [d](const httplib::Request& req, httplib::Response& res) {
    send(res, d->core.putProxy(req.matches[1], req.body));
  });
  s.Get(R"(/group/(.+)/delay)", [d](const httplib::Request& req, httplib::Response& res) {
    send(res, d->core.groupDelay(req.matches[1], param(req, "url"), param(req, "timeout"),
                                 param(req, "expected")));
  });

  s.Get("/connections", [d](const httplib::Request&, httplib::Response& res) {
    auto synthetic = d->core.syntheticConnections();
    send(res, {200, d->connections.snapshotJson(synthetic ? *synthetic : std::string_view())});
  });
  s.Delete("/connections", [d](const httplib::Request&, httplib::Response& res) {
    d->connections.closeAll();
    send(res, {204, ""});
  });
  s.Delete(R"(/connections/(.+))", [d](const httplib::Request& req, httplib::Response& res) {
    // The core answers 204 whether or not the id was open.
    d->connections.close(req.matches[1]);
    send(res, {204, ""});
  });

  s.Get("/logs", [d](const httplib::Request& req, httplib::Response& res) {
    std::string word = param(req, "level");
    auto level = parseLevel(word.empty() ? "info" : word);
    if (!level) return send(res, {400, R"({"message":"Body invalid"})"});
    auto stream = d->log.subscribe(*level);
    res.set_chunked_content_provider(
        "application/json",
        [stream](std::size_t, httplib::DataSink& sink) {
          // An idle round lets httplib notice a server stop; a write to a client that has gone
          // fails and ends the stream.
          auto line = stream->next(std::chrono::milliseconds(200));
          if (!line) return true;
          auto text = base::writeJson(base::Json{{"type", std::string(levelName(line->level))},
                                                 {"payload", line->payload}});
          if (!text) return true;
          *text += "\n";
          return sink.write(text->data(), text->size());
        },
        [d, stream](bool) { d->log.unsubscribe(stream); });
  });
}

Controller::~Controller() = default;

base::Error Controller::bind(std::uint16_t port) {
  if (!impl_->server.bind_to_port("127.0.0.1", port))
    return base::newError("listen tcp 127.0.0.1:" + std::to_string(port) +
                          ": bind: address already in use");
  impl_->port = port;
  impl_->log.publish(LogLevel::info, "RESTful API listening at: 127.0.0.1:" + std::to_string(port));
  return {};
}

base::Error Controller::run() {
  if (!impl_->server.listen_after_bind())
    return base::newError("controller on 127.0.0.1:" + std::to_string(impl_->port) + " stopped");
  return {};
}

}  // namespace coredouble
