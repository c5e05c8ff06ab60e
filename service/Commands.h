#pragma once

// The service program's commands beside the service itself: status, plan, explain and
// sync --only. Each returns the process exit status.
#include "Generics/AppServiceMin.h"
#include "service/CommandLine.h"
#include "sync/Decision.h"
#include "sync/RunOutcome.h"

#include <iosfwd>
#include <string>

class TBS2_TemplateService_Service;
class TDM_BS2API;
class TdmGetVorlanRequest;
class TdmLastVorlanQuery;

// The data folder a command reads: --dir, or the installed service's (`exeFolder` when the
// service records no ImagePath); ends with a separator.
std::string DataFolder(const ServiceOptions &options, const std::string &exeFolder);

// status [--json] [--dir DIR]; `exeFolder` stands in when the service records no ImagePath.
int RunStatusCommand(const ServiceOptions &options, const std::string &exeFolder, std::ostream &out,
                     std::ostream &err);

// brake release [--yes] | status | cancel [--dir DIR]: shows the users the last run held and,
// once the answer read from `in` confirms it (or with --yes), lets the next cycle make those
// deletions, once; shows them and a waiting release; withdraws that release.
int RunBrakeCommand(const ServiceOptions &options, const std::string &exeFolder, std::istream &in,
                    std::ostream &out, std::ostream &err);

// plan [--json] [--only NIF ...], explain NIF (an employee of the list, or an orphan's user) and
// report expiring [--days N] [--json|--csv]: read VORLAN, BioStar 2 and the journal of the
// installed service's data folder; change nothing.
int RunPlanCommand(const ServiceOptions &options, TDM_BS2API &bs2api, TdmGetVorlanRequest &vorlan,
                   TdmLastVorlanQuery &journal, const std::string &exeFolder, std::ostream &out,
                   std::ostream &err);

// sync --only NIF ...: the cycle's handling of these employees, now, unless a cycle runs.
int RunSyncCommand(const ServiceOptions &options, TBS2_TemplateService_Service &module,
                   TdmGetVorlanRequest &vorlan, const TAppServiceOptions &appOptions, std::ostream &out,
                   std::ostream &err);

// The plan as a table for a person, and as JSON.
std::string PlanTable(const syncrun::TPlan &plan);
std::string PlanJson(const syncrun::TPlan &plan);
