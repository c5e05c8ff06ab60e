#pragma once

#include <optional>
#include <string>

// Environment variables that tests use to redirect what the programs touch (systemctl, the unit
// folder, the first check delay and the interval between checks). Only a build made for tests (CMake option
// BS2V_TEST_HOOKS) honours them; in any other build they read as unset.
namespace testhooks {

inline constexpr const char *kSystemctl = "BS2_VORLAN_SYSTEMCTL";
inline constexpr const char *kUnitDir = "BS2_VORLAN_UNIT_DIR";
inline constexpr const char *kFirstCheckMs = "BS2_VORLAN_FIRST_CHECK_MS";
inline constexpr const char *kCheckIntervalMs = "BS2_VORLAN_CHECK_INTERVAL_MS";
// Windows: a key below HKEY_CURRENT_USER that stands in for HKEY_LOCAL_MACHINE, so that a test's
// programs share a private settings store (Linux has BS2_VORLAN_REGISTRY_ROOT, in every build).
inline constexpr const char *kRegistryKey = "BS2_VORLAN_REGISTRY_KEY";
// Employees a run applies together (bulk rows, journal transaction), smaller than the product's
// 100, so that tests killing a run meet many batches.
inline constexpr const char *kApplyBatch = "BS2_VORLAN_APPLY_BATCH";

// The variable's value when this build honours it and it is set and not empty.
std::optional<std::string> Get(const char *name);

} // namespace testhooks
