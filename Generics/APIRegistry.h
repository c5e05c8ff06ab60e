#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The settings store: one open folder below \SYSTEM\CurrentControlSet\Services\ of the local
// machine. On Windows the registry; elsewhere a file-backed store with the same contract
// (root directory from BS2_VORLAN_REGISTRY_ROOT, default /etc/bs2_vorlan/registry).
// Value names are case-insensitive with their case preserved; text and 32-bit integer values
// are kept apart. Errors are AppError with the registry's texts.
class TAPIRegistry {
public:
    enum class TValueType { String, Integer };
    struct TValueInfo {
        std::string name;
        TValueType type = TValueType::String;
        std::string text;    // for String
        int32_t integer = 0; // for Integer
    };

    // Opens (with CanCreate, creates) the folder; fails with "Error opening " + the key path.
    TAPIRegistry(const std::string &carpeta, bool CanCreate);
    ~TAPIRegistry();
    TAPIRegistry(const TAPIRegistry &) = delete;
    TAPIRegistry &operator=(const TAPIRegistry &) = delete;

    // Empty when absent; "Invalid data type for '%s'" when not a string.
    std::string ReadString(const std::string &name);
    // "Failed to get data for '%s'" when absent; "Invalid data type for '%s'" when not a number.
    int32_t ReadInteger(const std::string &name);
    bool ReadBool(const std::string &name);
    void WriteString(const std::string &name, const std::string &value);
    void WriteInteger(const std::string &name, int32_t value);
    void WriteBool(const std::string &name, bool value);
    bool DeleteValue(const std::string &name);
    bool ValueExists(const std::string &name);
    std::vector<TValueInfo> ListValues();
    void CloseKey();

    // "\SYSTEM\CurrentControlSet\Services\" + carpeta
    static std::string KeyPath(const std::string &carpeta);

    // One-shot class functions: open (creating), one operation, close, on success and failure.
    static std::string GetString(const std::string &carpeta, const std::string &name);
    static void SetString(const std::string &carpeta, const std::string &name, const std::string &value);
    // Any failure: "\"" + name + "\" integer don't exists."
    static int32_t GetInteger(const std::string &carpeta, const std::string &name);
    static void SetInteger(const std::string &carpeta, const std::string &name, int32_t value);
    // False when absent or unreadable.
    static bool GetBool(const std::string &carpeta, const std::string &name);
    static void SetBool(const std::string &carpeta, const std::string &name, bool value);
    static void DelValue(const std::string &carpeta, const std::string &name);

    // Why this process may not use the store at all, for a person ("needs root: the settings are
    // kept in ..."); empty when it may, or when the platform cannot tell before opening.
    static std::string AccessProblem();

    class Backend; // platform back end (registry key or settings file)

private:
    std::unique_ptr<Backend> backend_;
};
