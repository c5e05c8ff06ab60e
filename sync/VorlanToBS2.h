#pragma once

#include "Generics/DateTime.h"
#include "Generics/Json.h"

#include <cstdint>
#include <functional>
#include <string>

class TDM_BS2API;
class TdmLastVorlanQuery;
class TUser;

// The log callback: one text line; unset means nothing is logged.
using TLog = std::function<void(const std::string &_missatge)>;

// One synchronisation run: applies the employee list of one centre to BioStar 2 users and
// company groups, using the journal to tell new, changed and unchanged employees apart.
class TVorlanToBS2 {
public:
    TVorlanToBS2(TDM_BS2API &bs2api, TdmLastVorlanQuery &lastVorlanQuery);
    TVorlanToBS2(const TVorlanToBS2 &) = delete;
    TVorlanToBS2 &operator=(const TVorlanToBS2 &) = delete;

    void Inicialitza(TLog procedure_missatge);
    const TLog &OnLog() const { return FOnLog; }

    // One run over the array _JA (null when the list is missing), with the journal in the folder
    // _path (ending in a path separator). Only a failure to open the settings folder reaches the
    // caller; every other failure ends the run with one log line.
    void UpgradeBiostar2(const json::Value *_JA, const std::string &_path, TLog _procedure_missatge);

    // Makes sure a user group of that name exists below the parent group E_user_group, creating
    // the parent below the top group when missing, and returns its id.
    int32_t CreateGroup(const std::string &group_name);

    // Counters of the last run: categories met, not successes.
    int32_t NewOrUpdated() const { return FNewOrUpdated; }
    int32_t Deleted() const { return FDeleted; }
    int32_t Repeated() const { return FRepeated; }

    // Longest group name the server accepts, in characters; longer names are cut the same way
    // for lookup and creation.
    static constexpr size_t kMaxGroupNameLength = 48;
    // BioStar 2's own administrator: never written or deleted on behalf of an employee.
    static constexpr const char *AdministratorUserId = "1";

private:
    void UpdateUser(bool redated, const std::string &user_id, const std::string &full_name,
                    const std::string &group_name, dt::TDateTime expiry);
    void InsertUser(TUser &usr);
    void DeleteUser(const std::string &user_id);
    // Fills a new user record with the employee's values and creates it.
    void CreateUser(const std::string &user_id, const std::string &full_name, const std::string &group_name,
                    dt::TDateTime expiry);
    void Log(const std::string &line) const;

    TDM_BS2API &DM_BS2API;
    TdmLastVorlanQuery &dmLastVorlanQuery;
    TLog FOnLog;
    int32_t FNewOrUpdated = 0;
    int32_t FDeleted = 0;
    int32_t FRepeated = 0;
};
