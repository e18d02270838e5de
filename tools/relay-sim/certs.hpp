#pragma once

#include <filesystem>

// A throwaway certificate authority for the simulator's TLS listeners, so that clients verify
// it the way they verify a real relay (through SSL_CERT_FILE pointing at the CA).
namespace ostrane::relay_sim {

struct CertificateFiles {
    std::filesystem::path ca;    // the CA certificate clients trust
    std::filesystem::path cert;  // the server certificate
    std::filesystem::path key;   // the server's private key, readable by the owner only
};

// Creates `dir` if needed and writes ca.pem, cert.pem and key.pem there, replacing older ones:
// a new CA and a server certificate it signs for localhost, 127.0.0.1 and ::1. Keys are ECDSA
// P-256, which both OpenSSL and GnuTLS serve. The CA's own key is never written, so nothing
// else can be signed with it. Throws std::runtime_error on failure.
CertificateFiles make_ca(const std::filesystem::path& dir);

}  // namespace ostrane::relay_sim
