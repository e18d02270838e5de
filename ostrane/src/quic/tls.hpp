#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <string>

// TLS 1.3 for QUIC through GnuTLS and ngtcp2's crypto helper. Certificate verification is
// always on for clients.
namespace ostrane::quic::detail {

// Certificate credentials shared by the sessions made from them.
class TlsCredentials {
  public:
    // The system's trusted roots plus the PEM bundle named by SSL_CERT_FILE when it is set
    // (GnuTLS's system trust ignores that variable; OpenSSL-based clients honour it).
    static std::shared_ptr<TlsCredentials> client();
    // The server's certificate chain and key, PEM files. Throws quic::Error.
    static std::shared_ptr<TlsCredentials> server(const std::string& cert_file,
                                                  const std::string& key_file);

    TlsCredentials();
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    gnutls_certificate_credentials_t get() const { return credentials_; }

  private:
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

// One session, owned by its connection; `ref` tells ngtcp2's helper which connection it is.
class TlsSession {
  public:
    // Verifies the server's chain and that it is valid for `server_name` (a host name, or an
    // IP address matched against IP SANs; no SNI is sent for an IP address).
    static TlsSession client(std::shared_ptr<TlsCredentials> credentials,
                             const std::string& server_name, const std::string& alpn,
                             ngtcp2_crypto_conn_ref* ref);
    // Refuses clients that do not offer `alpn`.
    static TlsSession server(std::shared_ptr<TlsCredentials> credentials, const std::string& alpn,
                             ngtcp2_crypto_conn_ref* ref);

    TlsSession() = default;
    TlsSession(TlsSession&& other) noexcept;
    TlsSession& operator=(TlsSession&& other) noexcept;
    ~TlsSession();

    gnutls_session_t get() const { return session_; }

    // Why the handshake failed, given the GnuTLS error and the TLS alert ngtcp2 recorded.
    std::string failure_text(int tls_error, std::uint8_t alert) const;
    // Whether the peer agreed on `alpn`.
    bool negotiated(const std::string& alpn) const;

  private:
    gnutls_session_t session_ = nullptr;
    std::shared_ptr<TlsCredentials> credentials_;
    // GnuTLS keeps the pointer to the name it verifies against and reads it during the
    // handshake, so the text lives on the heap, where moving the session leaves it in place.
    std::unique_ptr<const std::string> verify_name_;
};

// "TLS alert: <description>" for an alert number, as carried in crypto errors 0x100-0x1ff.
std::string alert_text(std::uint8_t alert);

}  // namespace ostrane::quic::detail
