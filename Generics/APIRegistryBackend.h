#pragma once

#include "Generics/APIRegistry.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a platform store gives TAPIRegistry: whole values found by name (names compared ignoring
// case). Value-level errors ("Failed to get data", "Invalid data type") are TAPIRegistry's; a
// back end throws AppError only for a store that cannot be read or written.
class TAPIRegistry::Backend {
public:
    struct Found {
        TValueInfo value;
        bool supported = true; // false: a kind of value the store holds but this system does not use
    };

    virtual ~Backend() = default;
    virtual std::optional<Found> Find(const std::string &name) = 0;
    // Creates or replaces; a replaced value keeps the case of its existing name.
    virtual void Store(const TValueInfo &value) = 0;
    // False when there was no such value.
    virtual bool Remove(const std::string &name) = 0;
    // Every value of a supported kind, in the store's order.
    virtual std::vector<TValueInfo> List() = 0;
};

// Opens the folder carpeta of the platform store; fails with "Error opening " + KeyPath(carpeta).
std::unique_ptr<TAPIRegistry::Backend> OpenRegistryBackend(const std::string &carpeta, bool canCreate);

// TAPIRegistry::AccessProblem of the platform store.
std::string RegistryAccessProblem();
