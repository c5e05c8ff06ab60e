#pragma once

// The platform's trusted root certificates for TLS connections made with OpenSSL directly (the
// WebSocket channel); the HTTPS requests get the same trust through libcurl.
struct ssl_ctx_st;

// Adds the system's trusted roots to the context's verification store. AppError when the store
// cannot be read.
void LoadSystemTrustStore(ssl_ctx_st *ctx);

// Whether a CA file ("bs2-api-ca-file") is trusted instead of the system's roots rather than
// beside them. The channel follows what the HTTPS requests do: libcurl with OpenSSL (Linux) adds
// the file to the system bundle; libcurl with Schannel (Windows) trusts only the file's
// certificates once one is given.
bool CaFileReplacesSystemTrustStore();
