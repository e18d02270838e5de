// The WebSocket client's connections over TLS (wss://).
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "net_text.hpp"
#include "ws_client_connection.hpp"

namespace ostrane::ws_client::detail {
namespace ssl = asio::ssl;

// Defined here because the shared header only forward-declares the context, and delete needs the
// complete type.
void TlsContextDeleter::operator()(ssl::context* context) const {
    delete context;
}

TlsContext make_tls_context() {
    TlsContext tls(new ssl::context(ssl::context::tls_client));
    tls->set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
    // Without this a client handshake would succeed whatever certificate the relay presented.
    tls->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    return tls;
}

namespace {

struct TlsLayer {
    using Stream = beast::ssl_stream<beast::tcp_stream>;
    static constexpr bool kTls = true;

    static std::shared_ptr<Connection<Stream>> make(asio::any_io_executor ex,
                                                    SessionState& session) {
        // session.tls must already hold a context, which each new stream is built from.
        return std::make_shared<Connection<Stream>>(ex, *session.tls);
    }

    // The TCP connection is open and its time limit set; throws on failure.
    static awaitable<void> secure(Connection<Stream>& conn, const Url& url) {
        SSL* ssl_handle = conn.stream.native_handle();
        // The expected peer has to be set before the handshake, which checks the certificate
        // against it. Server name indication carries host names only, so an IP literal is matched
        // against the certificate's addresses and no name is sent.
        if (is_ip_literal(url.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), url.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_handle, url.host.c_str());
            SSL_set1_host(ssl_handle, url.host.c_str());
        }
        auto [error] = co_await conn.stream.async_handshake(ssl::stream_base::client,
                                                            asio::as_tuple(use_awaitable));
        throw_if(error);
    }

    // Reported when the peer ends the TCP connection without the TLS closing message.
    static bool truncated(const boost::system::error_code& error) {
        return error == ssl::error::stream_truncated;
    }
};

}  // namespace

awaitable<Step> attempt_tls(SessionState& session, const Url& url) {
    return Attempt<TlsLayer>::run(session, url);
}

}  // namespace ostrane::ws_client::detail
