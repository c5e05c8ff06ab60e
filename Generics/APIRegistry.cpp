/*
 * Reads and writes typed values in one settings folder: a platform back end finds or stores whole
 * values, and the methods here check the type and choose the error text. The constructor opens the
 * folder, CloseKey drops it, and operations on a closed object throw. The static functions wrap a
 * temporary object, so the folder is released on return and on an exception alike.
 */
#include "Generics/APIRegistry.h"

#include "Generics/APIRegistryBackend.h"
#include "Generics/AppError.h"

namespace {

using Backend = TAPIRegistry::Backend;

AppError GetFailed(const std::string &name) {
    return AppError("Failed to get data for '" + name + "'");
}
AppError InvalidType(const std::string &name) {
    return AppError("Invalid data type for '" + name + "'");
}

// A closed folder has no back end; using it is a caller's mistake that must not pass unnoticed.
Backend &OpenFolder(const std::unique_ptr<Backend> &backend, const std::string &name, bool writing) {
    // The writing flag only picks the wording; the check is the same for reads and writes.
    if (!backend)
        throw AppError((writing ? "Failed to set data for '" : "Failed to get data for '") + name +
                       "': the settings folder is closed");
    return *backend;
}

} // namespace

TAPIRegistry::TAPIRegistry(const std::string &carpeta, bool CanCreate) {
    try {
        // Whatever the back end throws leaves as an AppError with the same text, so callers need
        // to handle one type.
        backend_ = OpenRegistryBackend(carpeta, CanCreate);
    } catch (const std::exception &e) {
        throw AppError(e.what());
    }
}

// Defined here because deleting through unique_ptr needs the complete Backend type, which the
// class header only declares.
TAPIRegistry::~TAPIRegistry() = default;

std::string TAPIRegistry::KeyPath(const std::string &carpeta) {
    // The leading backslash is part of the contract: the Windows back end strips exactly one
    // character before it calls the API.
    return "\\SYSTEM\\CurrentControlSet\\Services\\" + carpeta;
}

std::string TAPIRegistry::ReadString(const std::string &name) {
    auto found = OpenFolder(backend_, name, false).Find(name);
    if (!found)
        return {};
    // Absent gives an empty string, but a value of another kind throws, so the two cases stay
    // distinct.
    if (!found->supported || found->value.type != TValueType::String)
        throw InvalidType(name);
    return found->value.text;
}

int32_t TAPIRegistry::ReadInteger(const std::string &name) {
    auto found = OpenFolder(backend_, name, false).Find(name);
    if (!found)
        throw GetFailed(name);
    if (!found->supported || found->value.type != TValueType::Integer)
        throw InvalidType(name);
    return found->value.integer;
}

bool TAPIRegistry::ReadBool(const std::string &name) {
    // Any non-zero integer is true; an absent value or a text throws just as in ReadInteger.
    return ReadInteger(name) != 0;
}

void TAPIRegistry::WriteString(const std::string &name, const std::string &value) {
    // The integer field keeps its default 0, since the file back end compares type, text and
    // integer to decide whether anything changed.
    TValueInfo v;
    v.name = name;
    v.type = TValueType::String;
    v.text = value;
    OpenFolder(backend_, name, true).Store(v);
}

void TAPIRegistry::WriteInteger(const std::string &name, int32_t value) {
    TValueInfo v;
    v.name = name;
    v.type = TValueType::Integer;
    v.integer = value;
    OpenFolder(backend_, name, true).Store(v);
}

void TAPIRegistry::WriteBool(const std::string &name, bool value) {
    WriteInteger(name, value ? 1 : 0);
}

bool TAPIRegistry::DeleteValue(const std::string &name) {
    return OpenFolder(backend_, name, true).Remove(name);
}

bool TAPIRegistry::ValueExists(const std::string &name) {
    return OpenFolder(backend_, name, false).Find(name).has_value();
}

std::vector<TAPIRegistry::TValueInfo> TAPIRegistry::ListValues() {
    // Checked here rather than through OpenFolder, whose messages need a value name.
    if (!backend_)
        throw AppError("Failed to list the values: the settings folder is closed");
    return backend_->List();
}

void TAPIRegistry::CloseKey() {
    // A second call does nothing.
    backend_.reset();
}

std::string TAPIRegistry::GetString(const std::string &carpeta, const std::string &name) {
    TAPIRegistry reg(carpeta, true);
    return reg.ReadString(name);
}

void TAPIRegistry::SetString(const std::string &carpeta, const std::string &name, const std::string &value) {
    TAPIRegistry reg(carpeta, true);
    reg.WriteString(name, value);
}

int32_t TAPIRegistry::GetInteger(const std::string &carpeta, const std::string &name) {
    TAPIRegistry reg(carpeta, true);
    // A value that is absent or of the other type is reported as missing; a store that cannot be
    // read at all keeps its own message, so a damaged file is never mistaken for an unset value.
    auto found = OpenFolder(reg.backend_, name, false).Find(name);
    // An unsupported kind counts as missing here, whereas ReadInteger reports it as an invalid
    // type.
    if (!found || !found->supported || found->value.type != TValueType::Integer)
        throw AppError("\"" + name + "\" integer don't exists.");
    return found->value.integer;
}

void TAPIRegistry::SetInteger(const std::string &carpeta, const std::string &name, int32_t value) {
    TAPIRegistry reg(carpeta, true);
    reg.WriteInteger(name, value);
}

bool TAPIRegistry::GetBool(const std::string &carpeta, const std::string &name) {
    TAPIRegistry reg(carpeta, true);
    auto found = OpenFolder(reg.backend_, name, false).Find(name);
    // Absent or non-integer reads as false instead of throwing as ReadBool does; a folder that
    // cannot be opened or read still throws.
    if (!found || !found->supported || found->value.type != TValueType::Integer)
        return false;
    return found->value.integer != 0;
}

void TAPIRegistry::SetBool(const std::string &carpeta, const std::string &name, bool value) {
    TAPIRegistry reg(carpeta, true);
    reg.WriteBool(name, value);
}

void TAPIRegistry::DelValue(const std::string &carpeta, const std::string &name) {
    TAPIRegistry reg(carpeta, true);
    // The result is dropped, so deleting an absent value is not an error.
    reg.DeleteValue(name);
}

std::string TAPIRegistry::AccessProblem() {
    return RegistryAccessProblem();
}
