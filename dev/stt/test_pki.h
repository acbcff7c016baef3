#pragma once
// A throw-away certificate authority and server certificate, made at start-up with OpenSSL, so
// that clients verify the stand-in exactly as they verify the real service. Nothing is ever
// written to the repository; the CA certificate goes where the command line says.

#include <string>
#include <vector>

namespace kolmir::stt_dev {

struct TestPki {
    std::string ca_pem;          // the CA certificate (what a client trusts)
    std::string cert_chain_pem;  // the server certificate, then the CA's
    std::string key_pem;         // the server's private key
};

// `san` entries are "IP:<address>" or "DNS:<name>"; throws std::runtime_error.
TestPki make_test_pki(const std::vector<std::string>& san);

}  // namespace kolmir::stt_dev
