#include "sync/VorlanToBS2.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/StrUtils.h"
#include "Generics/TimeoutSettings.h"
#include "bs2_api/BS2_API.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "sync/EmployeeRecord.h"
#include "sync/JournalPreparation.h"
#include "sync/LastVorlanQuery.h"

#include <exception>
#include <memory>

using emp::LogText;

namespace {

// The server's code and message of a refused request, for one log line.
std::string Refusal(const TResponse &r) {
    return LogText(r.code) + " " + LogText(r.message);
}

// How a list element is named in a line when it cannot be handled.
std::string Describe(const json::Value &jv) {
    if (!jv.IsObject())
        return "?";
    auto text = [&](const char *name) {
        const json::Value *v = json::FindFirst(jv, name);
        return v ? emp::MemberText(*v) : std::string();
    };
    return LogText(text("nif") + " / " + text("name") + " " + text("firstSurname") + " " +
                   text("secondSurname") + " / " + text("nameCompany"));
}

// Id of the last group named exactly `name`; 0 when none.
int32_t LookupGroup(const TUserGroups &list, const std::string &name) {
    int32_t id = 0;
    for (const auto &g : list.userGroup)
        if (g->Name == name)
            id = strutil::ParseInt32(g->Id);
    return id;
}

} // namespace

TVorlanToBS2::TVorlanToBS2(TDM_BS2API &bs2api, TdmLastVorlanQuery &lastVorlanQuery)
    : DM_BS2API(bs2api), dmLastVorlanQuery(lastVorlanQuery) {}

void TVorlanToBS2::Inicialitza(TLog procedure_missatge) {
    FOnLog = std::move(procedure_missatge);
}

void TVorlanToBS2::Log(const std::string &line) const {
    if (FOnLog)
        FOnLog(line);
}

void TVorlanToBS2::UpgradeBiostar2(const json::Value *_JA, const std::string &_path,
                                   TLog _procedure_missatge) {
    Inicialitza(std::move(_procedure_missatge));
    FNewOrUpdated = 0;
    FDeleted = 0;
    FRepeated = 0;

    TAPIRegistry reg(AppConfFolder, true); // a failure here reaches the caller
    try {
        const std::string apiUrl = reg.ReadString("bs2-api-url");
        const std::string userId = reg.ReadString("bs2-userid");
        const std::string password = TCrypt::DecodePWDEx(reg.ReadString("bs2-password"), PwdSecurityString());
        const std::string caFile = reg.ReadString("bs2-api-ca-file");
        if (!caFile.empty())
            DM_BS2API.SetCaFile(caFile);
        if (const auto timeout = timeoutsettings::Bs2ApiTimeout(reg))
            DM_BS2API.SetTimeout(*timeout);

        // The login form that reports a refusal in `ok`, so that the run ends with "Error Login".
        DM_BS2API.url = apiUrl;
        DM_BS2API.login_id = userId;
        DM_BS2API.password = password;
        TResponse login;
        DM_BS2API.Login(login);
        if (!login.ok)
            throw AppError("Error Login");
        Log("Biostar2 Login - OK");

        int32_t incDays = 0;
        try {
            incDays = emp::IncCutDateDays(reg.ReadString("E_inc_cut_date"));
        } catch (const std::exception &) {
            incDays = 0;
        }

        PrepareJournal(dmLastVorlanQuery, _path, FOnLog); // created, repaired or found locked, then connected
        Log("Local D.B. - Connected");
        if (dmLastVorlanQuery.executar("update last_query set llegit=0;"))
            Log(" --> D.B. last_queri set llegit=0 -> OK");
        else
            Log(" --> D.B. last_queri set llegit=0 -> FAILED: " + dmLastVorlanQuery.LastError());

        if (!_JA)
            throw AppError("The employee list is missing");
        if (!_JA->IsArray())
            throw AppError("The employee list is not an array");

        const auto &list = _JA->GetArray();
        for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
            const json::Value &JV = list[i];
            std::string problem;
            const auto e = emp::ReadEmployee(JV, problem);
            if (!e) {
                // One bad record must not stop the run, or every later cycle would stop at it.
                Log("SKIPPED: employee " + std::to_string(i + 1) + " (" + Describe(JV) +
                    "): " + LogText(problem));
                continue;
            }
            const std::string dades = e->RecordString();
            const std::string detail = LogText(e->DetailText());
            const dt::TDateTime expiry = e->Expiry(incDays);

            if (dmLastVorlanQuery.existeix(dades)) {
                if (!dmLastVorlanQuery.executar("update last_query set llegit=1 where dades=?;", {dades}))
                    Log(" --> D.B. last_query set llegit=1 -> FAILED: " + dmLastVorlanQuery.LastError() +
                        " (" + e->nif + ")");
                ++FRepeated;
                Log("READ=" + detail);
                if (e->Inactive()) {
                    DeleteUser(e->nif);
                    ++FDeleted;
                } else {
                    UpdateUser(true, e->nif, e->FullName(), e->GroupName(), expiry);
                }
                continue;
            }
            if (e->Inactive()) {
                DeleteUser(e->nif);
                Log("ELIM=" + detail);
                ++FDeleted;
            } else {
                UpdateUser(false, e->nif, e->FullName(), e->GroupName(), expiry);
                Log("NEW=" + detail);
                ++FNewOrUpdated;
            }
            if (!dmLastVorlanQuery.executar("insert into last_query (dades, llegit) values (?, 1);", {dades}))
                Log(" --> D.B. last_query insert -> FAILED: " + dmLastVorlanQuery.LastError() + " (" +
                    e->nif + ")");
        }

        if (!dmLastVorlanQuery.executar("delete from last_query where llegit=0;"))
            Log(" --> D.B. last_query delete llegit=0 -> FAILED: " + dmLastVorlanQuery.LastError());
        Log(" New or Updated: " + std::to_string(FNewOrUpdated) + " / Deleted: " + std::to_string(FDeleted) +
            " / Repeated: " + std::to_string(FRepeated));
        Log("VORLAN to BS2: Fi Timer\r\n");
        dmLastVorlanQuery.desconnectar();
        TResponse logout;
        DM_BS2API.Logout(logout);
        if (!logout.ok)
            throw AppError("Error Logout");
    } catch (const std::exception &e) {
        // The run ends here; the journal stays connected and the session open for the next run
        // to replace.
        try {
            Log(std::string("\"for JV in JA do\" ERROR: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            Log("\"for JV in JA do\" ERROR: unknown error");
        } catch (...) {
        }
    }
}

int32_t TVorlanToBS2::CreateGroup(const std::string &group_name) {
    const std::string parent = TAPIRegistry::GetString(AppConfFolder, "E_user_group");
    try {
        // The server keeps at most 48 characters; cut alike for lookup and creation so that a
        // long name is found again next time.
        const std::string parentName = strutil::Utf8Left(parent, kMaxGroupNameLength);
        const std::string groupName = strutil::Utf8Left(group_name, kMaxGroupNameLength);
        if (parentName.empty())
            throw AppError("The parent group name (E_user_group) is empty");
        if (groupName.empty())
            throw AppError("The user group name is empty");

        auto readList = [this] {
            auto list = std::make_unique<TUserGroups>();
            TResponse r;
            DM_BS2API.getUserGroups(r, *list);
            if (!r.ok)
                throw AppError("The user groups cannot be read: " + Refusal(r));
            return list;
        };
        // Creates the group, reads the list again and finds it there, or fails with the
        // server's reason: a group id 0 would put users into no group.
        auto create = [&](const std::string &name, int32_t parentId) {
            TResponse r;
            DM_BS2API.addUserGroups(r, name, std::to_string(parentId));
            const int32_t id = LookupGroup(*readList(), name);
            if (id == 0)
                throw AppError(r.ok ? std::string("The user group was created but is not listed")
                                    : Refusal(r));
            return id;
        };

        auto list = readList();
        int32_t parentId = LookupGroup(*list, parentName);
        if (parentId == 0) {
            parentId = create(parentName, 1);
            list = readList();
        }
        int32_t id = LookupGroup(*list, groupName);
        if (id == 0)
            id = create(groupName, parentId);
        return id;
    } catch (const std::exception &e) {
        throw AppError("Error on finging/creating User Group: " + LogText(parent) + "/" +
                       LogText(group_name) + "\r\n" + e.what());
    }
}

void TVorlanToBS2::UpdateUser(bool redated, const std::string &user_id, const std::string &full_name,
                              const std::string &group_name, dt::TDateTime expiry) {
    if (user_id == AdministratorUserId) {
        Log("SKIPPED: user " + user_id + " is the BioStar 2 administrator and is not written");
        return;
    }
    auto usr = std::make_unique<TUser>();
    bool exists = false;
    try {
        TResponse r;
        DM_BS2API.getUser(r, *usr, user_id);
        exists = r.ok && !usr->UserId.empty();
    } catch (const std::exception &) {
        exists = false;
    }
    if (!exists) {
        CreateUser(user_id, full_name, group_name, expiry);
        return;
    }

    int32_t groupId = 0;
    try {
        groupId = CreateGroup(group_name);
    } catch (const std::exception &e) {
        Log("Error updating user " + user_id + ": " + e.what());
        return;
    }
    usr->Name = full_name;
    usr->UserGroup.Id = std::to_string(groupId);
    usr->UserGroup.Name = group_name;
    usr->ExpiryDatetime = expiry;
    TResponse r;
    try {
        DM_BS2API.putUser(r, *usr, true, false, false, true, false, false, true);
    } catch (const std::exception &) {
        // The write did not reach the server: create the user with the values set.
        usr->UserId = user_id;
        InsertUser(*usr);
        return;
    }
    if (!r.ok) {
        Log("Error updating user " + user_id + ": " + Refusal(r));
        return;
    }
    Log(std::string(redated ? "REDATED: id:" : "UPDATED: id:") + user_id + "/ name:" + LogText(full_name) +
        "/ group:" + LogText(group_name) + "/ cutDate=" + dt::FormatIsoUtc(expiry));
}

void TVorlanToBS2::CreateUser(const std::string &user_id, const std::string &full_name,
                              const std::string &group_name, dt::TDateTime expiry) {
    int32_t groupId = 0;
    try {
        groupId = CreateGroup(group_name);
    } catch (const std::exception &e) {
        Log("Error creating user " + user_id + ": " + e.what());
        return;
    }
    auto usr = std::make_unique<TUser>();
    usr->UserId = user_id;
    usr->Name = full_name;
    usr->UserGroup.Id = std::to_string(groupId);
    usr->UserGroup.Name = group_name;
    usr->ExpiryDatetime = expiry;
    InsertUser(*usr);
}

void TVorlanToBS2::InsertUser(TUser &usr) {
    try {
        try {
            TResponse r;
            DM_BS2API.addUser(r, usr);
            if (r.ok)
                Log("INSERTED: id:" + usr.UserId + "/ name:" + LogText(usr.Name) + "/ group:" +
                    LogText(usr.UserGroup.Name) + "/ cutDate=" + dt::FormatIsoUtc(usr.ExpiryDatetime));
            else
                Log("Error creating user " + usr.UserId + ": " + Refusal(r));
        } catch (const std::exception &e) {
            Log("Error creating user " + usr.UserId + ": " + LogText(e.what()));
        }
    } catch (const std::exception &e) {
        throw AppError("Error on updating/creating user " + usr.UserId + ": " + e.what());
    }
}

void TVorlanToBS2::DeleteUser(const std::string &user_id) {
    if (user_id == AdministratorUserId) {
        Log("SKIPPED: user " + user_id + " is the BioStar 2 administrator and is not deleted");
        return;
    }
    try {
        TResponse r;
        DM_BS2API.delUser(r, user_id);
        // The server refuses the deletion of a user already gone; every known inactive worker
        // is deleted again in each run, so a refusal is logged and the run goes on.
        if (r.ok)
            Log("DELETED " + user_id);
        else
            Log("Error Deleting " + user_id + ": " + Refusal(r));
    } catch (const std::exception &e) {
        throw AppError("Error Deleting " + user_id + ": " + e.what());
    }
}
