/*
 * Builds GnuTLS credentials and sessions for QUIC and turns handshake failures into readable text.
 * A credentials object is made once and shared; each session keeps a reference to it, applies the
 * common TLS settings and is tied to its ngtcp2 connection through a stored pointer. Setup errors
 * throw, while problems loading a client's trust roots are only logged. After a handshake,
 * failure_text and negotiated read the outcome back from the session.
 */
#include "quic/tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdlib>
#include <utility>

#include "logging.hpp"
#include "net_text.hpp"
#include "quic/error.hpp"

namespace ostrane::quic::detail {
namespace {

// TLS 1.3 only, with the cipher suites and groups QUIC stacks commonly offer. The
// compatibility mode (fake ChangeCipherSpec) has no place in QUIC.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Only negative values are errors; some GnuTLS calls return a positive count on success.
void check(int rv, const char* what) {
    if (rv < 0) {
        throw Error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
    }
}

// A view, not a copy: the string must outlive its use. The cast only satisfies GnuTLS's non-const
// field.
gnutls_datum_t datum(const std::string& text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned int>(text.size())};
}

// The parts both sides share: TLS 1.3 only, the credentials, ALPN and the link to ngtcp2.
void configure_common(gnutls_session_t session, gnutls_certificate_credentials_t credentials,
                      const std::string& alpn, unsigned alpn_flags, ngtcp2_crypto_conn_ref* ref) {
    check(gnutls_priority_set_direct(session, kPriorities, nullptr), "TLS priorities");
    check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials), "TLS credentials");
    const gnutls_datum_t protocol = datum(alpn);
    check(gnutls_alpn_set_protocols(session, &protocol, 1, alpn_flags), "TLS ALPN");
    // ngtcp2's crypto helper finds the connection through this pointer during the handshake, so
    // ref must stay valid while the session is in use.
    gnutls_session_set_ptr(session, ref);
}

}  // namespace

std::string alert_text(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    // Alert 40 gives "TLS alert: Handshake failed"; a number GnuTLS has no name for, say 200,
    // gives "TLS alert 200".
    return name != nullptr ? fmt::format("TLS alert: {}", name)
                           : fmt::format("TLS alert {}", alert);
}

TlsCredentials::TlsCredentials() {
    check(gnutls_certificate_allocate_credentials(&credentials_), "TLS credentials");
}

TlsCredentials::~TlsCredentials() {
    gnutls_certificate_free_credentials(credentials_);
}

std::shared_ptr<TlsCredentials> TlsCredentials::client() {
    auto credentials = std::make_shared<TlsCredentials>();
    auto log = logging::get("ostrane::quic");
    // Not fatal: SSL_CERT_FILE may still supply the roots, and without a matching root the
    // verification rejects the server during the handshake.
    if (int rv = gnutls_certificate_set_x509_system_trust(credentials->get()); rv < 0) {
        log->warn("System trust store not loaded: {}", gnutls_strerror(rv));
    }
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        int rv =
            gnutls_certificate_set_x509_trust_file(credentials->get(), file, GNUTLS_X509_FMT_PEM);
        if (rv < 0) {
            log->warn("SSL_CERT_FILE {} not loaded: {}", file, gnutls_strerror(rv));
        }
    }
    return credentials;
}

std::shared_ptr<TlsCredentials> TlsCredentials::server(const std::string& cert_file,
                                                       const std::string& key_file) {
    auto credentials = std::make_shared<TlsCredentials>();
    int rv = gnutls_certificate_set_x509_key_file(credentials->get(), cert_file.c_str(),
                                                  key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) {
        throw Error(fmt::format("cannot load certificate {} with key {}: {}", cert_file, key_file,
                                gnutls_strerror(rv)));
    }
    return credentials;
}

// Clearing the source's pointer leaves exactly one object to free the session.
TlsSession::TlsSession(TlsSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      credentials_(std::move(other.credentials_)),
      verify_name_(std::move(other.verify_name_)) {}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
    if (this != &other) {
        // The old session goes before its credentials are replaced, because GnuTLS sessions refer
        // to the credentials without owning them. The destructor keeps the same order, as members
        // are destroyed after its body.
        if (session_ != nullptr) {
            gnutls_deinit(session_);
        }
        session_ = std::exchange(other.session_, nullptr);
        credentials_ = std::move(other.credentials_);
        verify_name_ = std::move(other.verify_name_);
    }
    return *this;
}

TlsSession::~TlsSession() {
    if (session_ != nullptr) {
        gnutls_deinit(session_);
    }
}

TlsSession TlsSession::client(std::shared_ptr<TlsCredentials> credentials,
                              const std::string& server_name, const std::string& alpn,
                              ngtcp2_crypto_conn_ref* ref) {
    TlsSession tls;
    tls.credentials_ = std::move(credentials);
    // QUIC does not use TLS's EndOfEarlyData message, hence the flag. Once this call succeeds, a
    // later throw frees the session through the destructor of tls.
    check(gnutls_init(&tls.session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA), "TLS session");
    if (ngtcp2_crypto_gnutls_configure_client_session(tls.session_) != 0) {
        throw Error("TLS session: cannot configure QUIC client");
    }
    // With flags 0 the handshake may complete although no protocol was agreed; negotiated() tells
    // the two cases apart.
    configure_common(tls.session_, tls.credentials_->get(), alpn, 0, ref);
    if (!is_ip_literal(server_name)) {
        check(gnutls_server_name_set(tls.session_, GNUTLS_NAME_DNS, server_name.data(),
                                     server_name.size()),
              "TLS server name");
    }
    tls.verify_name_ = std::make_unique<const std::string>(server_name);
    // Makes GnuTLS verify the chain and the name by itself within the handshake; failure_text
    // later reads the resulting status.
    gnutls_session_set_verify_cert(tls.session_, tls.verify_name_->c_str(), 0);
    return tls;
}

TlsSession TlsSession::server(std::shared_ptr<TlsCredentials> credentials, const std::string& alpn,
                              ngtcp2_crypto_conn_ref* ref) {
    TlsSession tls;
    tls.credentials_ = std::move(credentials);
    check(gnutls_init(&tls.session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA), "TLS session");
    if (ngtcp2_crypto_gnutls_configure_server_session(tls.session_) != 0) {
        throw Error("TLS session: cannot configure QUIC server");
    }
    configure_common(tls.session_, tls.credentials_->get(), alpn, GNUTLS_ALPN_MANDATORY, ref);
    return tls;
}

// Tries the most specific cause first: certificate status, then the local GnuTLS error, then the
// alert. With a clean status, tls_error 0 and alert 40, the result is "TLS handshake failed (TLS
// alert: Handshake failed)".
std::string TlsSession::failure_text(int tls_error, std::uint8_t alert) const {
    // GnuTLS reports all ones while the verification has not run.
    const unsigned status = gnutls_session_get_verify_cert_status(session_);
    if (status != 0 && status != 0xffffffffu) {
        gnutls_datum_t printed{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &printed, 0) ==
            0) {
            std::string text(reinterpret_cast<const char*>(printed.data), printed.size);
            // GnuTLS allocated the text, so it is freed here, after the copy into a string.
            gnutls_free(printed.data);
            return "certificate verification failed: " + text;
        }
        return fmt::format("certificate verification failed: status 0x{:x}", status);
    }
    if (tls_error != 0) {
        return fmt::format("TLS handshake failed: {}", gnutls_strerror(tls_error));
    }
    if (alert != 0) {
        return fmt::format("TLS handshake failed ({})", alert_text(alert));
    }
    return "TLS handshake failed";
}

bool TlsSession::negotiated(const std::string& alpn) const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0) {
        return false;
    }
    // The selected name is not zero-terminated and belongs to the session, so it is compared by
    // length and not kept.
    return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

}  // namespace ostrane::quic::detail
