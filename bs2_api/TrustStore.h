#pragma once

// The platform's trusted root certificates for TLS connections made with OpenSSL directly (the
// WebSocket channel); the HTTPS requests get the same trust through libcurl.
struct ssl_ctx_st;

// Adds the system's trusted roots to the context's verification store. AppError when the store
// cannot be read.
void LoadSystemTrustStore(ssl_ctx_st *ctx);
