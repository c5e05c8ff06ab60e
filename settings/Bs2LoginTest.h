#pragma once

#include "Generics/Bs2Connection.h"

#include <string>

class TDM_BS2API;

// The values of the BioStar 2 connection panel that one login test uses, taken from the panel
// when the test starts, so the test never reads a widget from its thread.
struct TBs2LoginInputs {
    TBs2Connection connection;
    std::string userId;
    std::string password;
    std::string caFile; // empty: only the system's trust store
};

// Why a login test failed, as the connection panel tells it.
enum class TBs2LoginCause {
    None, // the login succeeded
    NoAddress,
    ConnectionRefused,
    CouldNotConnect,
    HostNotFound,
    Timeout,
    CertificateNotTrusted,
    TlsHandshake,
    CaFile,
    ConnectionLost,
    WrongLogin,
    ServerError,
    NotBioStar2,
    Other,
};

struct TBs2LoginOutcome {
    TBs2LoginCause cause = TBs2LoginCause::None;
    std::string text; // one line for the operator; empty after a success
    bool ok() const { return cause == TBs2LoginCause::None; }
};

// Logs in with `api` at the connection's URL as the panel's test does and, when that fails, tells
// the cause in one line. Never throws.
TBs2LoginOutcome TestBs2Login(TDM_BS2API &api, const TBs2LoginInputs &inputs);

// Blanks around an address or a port typed into the panel.
std::string TrimBlanks(const std::string &text);
