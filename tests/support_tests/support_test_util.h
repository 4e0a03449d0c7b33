// Helpers shared by the tests of the test fixtures.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/ports/temp_dir.h"

namespace testsupport {

// An HTTPS client for `host` at 127.0.0.1:port that trusts only caFile.
inline std::unique_ptr<httplib::SSLClient> tlsClient(const std::string& host, int port,
                                                     const std::filesystem::path& caFile) {
  auto client = std::make_unique<httplib::SSLClient>(host, port);
  client->set_hostname_addr_map({{host, "127.0.0.1"}});
  client->set_ca_cert_path(caFile.string());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(10);
  client->set_read_timeout(20);
  return client;
}

inline std::unique_ptr<httplib::ClientImpl> plainClient(int port) {
  auto client = std::make_unique<httplib::ClientImpl>("127.0.0.1", port);
  client->set_connection_timeout(10);
  client->set_read_timeout(20);
  return client;
}

}  // namespace testsupport
