#include "bs2_api/TrustStore.h"

#include "Generics/AppError.h"

#include <openssl/ssl.h>

void LoadSystemTrustStore(ssl_ctx_st *ctx) {
    // The distribution's CA directory and bundle, as libcurl uses them.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        throw AppError("Cannot load the system's trusted certificates");
}

bool CaFileReplacesSystemTrustStore() {
    return false;
}
