#include "bs2_api/TrustStore.h"

#include "Generics/AppError.h"
#include "Generics/WinApi.h"

#include <wincrypt.h>
// wincrypt.h defines names that OpenSSL uses for its own types.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

void LoadSystemTrustStore(ssl_ctx_st *ctx) {
    // OpenSSL's default paths mean nothing on Windows: the roots live in the system "ROOT" store.
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (!store)
        throw AppError("Cannot open the system certificate store: " + winapi::ErrorText(::GetLastError()));
    X509_STORE *x509Store = SSL_CTX_get_cert_store(ctx);
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
        const unsigned char *der = cert->pbCertEncoded;
        X509 *x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x)
            continue;
        // A certificate already present is not an error.
        X509_STORE_add_cert(x509Store, x);
        X509_free(x);
    }
    ::CertCloseStore(store, 0);
    ERR_clear_error();
}

bool CaFileReplacesSystemTrustStore() {
    return true;
}
