// A throw-away certificate authority and a server certificate it signed, for TLS peers.
#pragma once

#include <filesystem>

namespace qmx::testing {

struct TestCertificates {
  std::filesystem::path ca_file;    // the authority's certificate (PEM), to trust in clients
  std::filesystem::path cert_file;  // server certificate for "localhost" and 127.0.0.1 (PEM)
  std::filesystem::path key_file;   // its private key (PEM, 0600)
};

// Writes ca.pem, server.pem and server.key into `dir`. EC P-256 keys keep this instant.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir);

}  // namespace qmx::testing
