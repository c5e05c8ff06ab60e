// Self-signed server certificate for the simulator's HTTPS mode.
#include "tools/bs2-sim/Bs2Sim.h"

#include "Generics/AppError.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace bs2sim {

namespace {

struct Deleter {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(BIO *p) const { BIO_free_all(p); }
};
template <class T> using Owned = std::unique_ptr<T, Deleter>;

void Check(bool ok, const char *what) {
    if (!ok)
        throw AppError(std::string("Cannot make the certificate: ") + what);
}

void AddExtension(X509 *cert, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as issuer and as subject, because it signs itself. The "hash"
    // extension reads the subject's public key through this context.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    Check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the Owned pointer still frees its own object. The position -1
    // appends.
    Check(X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

void WritePem(const std::string &path, const std::function<int(BIO *)> &write) {
    Owned<BIO> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio)
        throw AppError("Cannot write " + path);
    Check(write(bio.get()) == 1, "PEM output");
}

} // namespace

void WriteSelfSignedCertificate(const std::string &certFile, const std::string &keyFile) {
    // RSA rather than an elliptic curve: Wine's certificate chain check rejects now and then a
    // valid ECDSA signature (one in some dozens), and the Windows suites run under Wine.
    Owned<EVP_PKEY> key(EVP_RSA_gen(2048));
    Check(key != nullptr, "key");
    Owned<X509> cert(X509_new());
    Check(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, the version that has extensions.
    Check(X509_set_version(cert.get(), 2) == 1, "version");
    unsigned char serial[8];
    Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // With the top bit clear the serial is a positive number that fits its eight bytes; a first
    // byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    Check(bn != nullptr, "serial");
    // Writes into the serial that the certificate already owns, so the result must not be freed.
    // The BIGNUM is ours and is freed before the check, which may throw.
    ASN1_INTEGER *sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    Check(sn != nullptr, "serial");
    // Valid from a day ago, so a client whose clock is some hours behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    Check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    // This points into the certificate: the entries added below change it directly, and it is not
    // ours to free.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("bs2-sim"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"),
                               -1, -1, 0);
    // Copies the finished subject name, so it has to follow both entries. An issuer equal to the
    // subject marks the certificate as self-signed.
    Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    // Clients match the host against these names, so both spellings of the local host are listed.
    AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(cert.get(), NID_subject_key_identifier, "hash");
    // Returns the signature's length, not 1, hence the "> 0". A field changed after this point
    // would make the signature invalid.
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    WritePem(keyFile, [&](BIO *b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    std::error_code ec;
    std::filesystem::permissions(keyFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    WritePem(certFile, [&](BIO *b) { return PEM_write_bio_X509(b, cert.get()); });
}

} // namespace bs2sim
