// Certificates for the TLS tests, made fresh per test and written as PEM files
// in a temporary folder (removed with the object): a self-signed certificate,
// and a certificate authority with a server certificate it signed. Both
// server certificates name "localhost" only, so 127.0.0.1 is a host-name
// mismatch.
#pragma once

#include <filesystem>
#include <string>

namespace kt::test {

struct TestCertificates {
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::filesystem::path dir;
  std::string self_signed_cert, self_signed_key;
  std::string ca_cert;                   // the authority (trust this to trust the server)
  std::string server_cert, server_key;   // signed by the authority
};

}  // namespace kt::test
