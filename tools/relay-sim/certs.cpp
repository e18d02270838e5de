/*
 * Builds a small certificate chain in memory with OpenSSL and writes it out as PEM files. A
 * self-signed CA is made first, then a localhost certificate takes its issuer name and signature
 * from that CA. Both go through the same steps: key, certificate body, issuer name, extensions,
 * signature. That order matters, because some extensions are computed from the public key or the
 * issuer, and the signature covers everything set before it. OpenSSL failures surface as
 * exceptions, and owning pointers release whatever was built up to that point.
 */
#include "certs.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace ostrane::relay_sim {
namespace {

// One deleter with an overload per handle type, so a single alias serves them all. unique_ptr
// skips the deleter for null, so fclose is never handed a null stream.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(std::FILE* p) const { std::fclose(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const std::string& what) {
    // Takes the oldest entry off this thread's OpenSSL error queue, usually the one closest to the
    // root cause. An empty queue gives 0 and leaves the text at "no detail".
    const unsigned long code = ERR_get_error();
    char reason[256] = "no detail";
    if (code != 0) {
        ERR_error_string_n(code, reason, sizeof reason);
    }
    throw std::runtime_error("certificate generation failed: " + what + ": " + reason);
}

Owned<EVP_PKEY> new_key() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("key");
    }
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context lets computed values find their inputs: "hash" reads the public key of cert, and
    // "keyid:always" reads the key identifier of issuer. Both must therefore be in place before
    // the call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores its own copy, so ext is still freed here. Position -1 appends.
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        fail(std::string("extension ") + value);
    }
}

// Everything but the extensions and the signature.
Owned<X509> new_certificate(EVP_PKEY* key, const char* common_name, long days) {
    Owned<X509> cert(X509_new());
    Owned<BIGNUM> serial(BN_new());
    // Version numbers are zero-based, so 2 means X.509 v3, which extensions require. The random
    // serial keeps certificates from repeated runs apart, and 63 bits always fit in eight bytes as
    // a positive integer.
    if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
        BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        fail("certificate");
    }
    // An hour of slack before now covers clocks that differ a little.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Counted from now, not from notBefore. The longest span used, 3650 days, is 315360000
    // seconds, which still fits a 32-bit long.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Ostrane"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1) {
        fail("subject");
    }
    return cert;
}

// Must come last, since any later change to the certificate would invalidate the signature.
// X509_sign returns the signature size, so 0 means failure.
void sign(X509* cert, EVP_PKEY* key) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
        fail("signature");
    }
}

Owned<std::FILE> open_for_writing(const std::filesystem::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path.string());
    }
    // An older file keeps its mode through O_TRUNC; a key must not stay readable by others.
    ::fchmod(fd, mode);
    // On success the stream owns the descriptor and fclose closes both. On failure the descriptor
    // still belongs to this function and has to be closed by hand.
    Owned<std::FILE> file(::fdopen(fd, "w"));
    if (!file) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path.string());
    }
    return file;
}

void write_certificate(const std::filesystem::path& path, X509* cert) {
    auto file = open_for_writing(path, 0644);
    if (PEM_write_X509(file.get(), cert) != 1) {
        fail("writing " + path.string());
    }
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
    auto file = open_for_writing(path, 0600);
    // The null cipher writes the key unencrypted, so the file mode is what restricts access to it.
    if (PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("writing " + path.string());
    }
}

}  // namespace

CertificateFiles make_ca(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);

    auto ca_key = new_key();
    auto ca = new_certificate(ca_key.get(), "Ostrane relay simulator CA", 3650);
    // Subject and issuer are the same name, which makes this certificate self-issued.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    // A path length of 0 lets this CA sign end certificates but no further CAs beneath it.
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before the server certificate is built, whose authority key identifier is copied from
    // this one.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), ca_key.get());

    auto server_key = new_key();
    auto server = new_certificate(server_key.get(), "localhost", 825);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients match the host they dialled against these entries, so connecting by address needs
    // the IP forms as well as the name.
    add_extension(server.get(), ca.get(), NID_subject_alt_name,
                  "DNS:localhost,IP:127.0.0.1,IP:::1");
    add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    sign(server.get(), ca_key.get());

    // Files are written only after both certificates are signed, so a failure during generation
    // leaves an older set untouched.
    CertificateFiles files{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
    write_certificate(files.ca, ca.get());
    write_certificate(files.cert, server.get());
    write_key(files.key, server_key.get());
    return files;
}

}  // namespace ostrane::relay_sim
