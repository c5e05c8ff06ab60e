// Build-time writer of the files the package holds that the programs themselves define: the
// systemd unit (the text --install writes) and the man pages (from the command line, the exit
// codes and the settings catalogue). Each file is written whole, or not at all.
//   bs2v_generate unit EXECUTABLE OUT
//   bs2v_generate service-man TEMPLATE OUT
//   bs2v_generate settings-man TEMPLATE HELP_TEXT OUT
//   bs2v_generate operator-readme GUIDE OUT
#include "Generics/SystemdUnit.h"
#include "bs2_api/BS2_API.h"
#include "service/ManPage.h"
#include "service/UService.h"
#include "sync/LastVorlanQuery.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string &path, const std::string &text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + tmp + " to " + path);
}

std::string Checked(const std::string &page, const std::string &tmpl) {
    if (const std::string left = manpage::Unreplaced(page); !left.empty())
        throw std::runtime_error(tmpl + ": unknown placeholder " + left);
    return page;
}

// The spans of the operator's guide between "<!-- operator -->" and "<!-- /operator -->" lines: what an
// operator of an installed system reads, without the building and development parts.
std::string OperatorReadme(const std::string &readme) {
    std::istringstream in(readme);
    std::string out =
        "# BS2_VORLAN\n\nThe operator's part of the project's guide. The man pages BS2_VORLAN(8) and "
        "BS2_VORLAN_Settings(8) list every command and setting.\n";
    std::string line;
    bool keep = false;
    int spans = 0;
    while (std::getline(in, line)) {
        if (line == "<!-- operator -->") {
            if (keep)
                throw std::runtime_error("guide: an operator span opens inside another");
            keep = true;
            ++spans;
            out += "\n";
        } else if (line == "<!-- /operator -->") {
            if (!keep)
                throw std::runtime_error("guide: an operator span closes without opening");
            keep = false;
        } else if (keep) {
            out += line + "\n";
        }
    }
    if (keep || spans == 0)
        throw std::runtime_error("guide: operator spans unclosed or missing");
    return out;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "unit") {
            // The service's names as the service module gives them, exactly as --install does.
            TDM_BS2API bs2api;
            TdmGetVorlanRequest vorlan;
            TdmLastVorlanQuery journal;
            TBS2_TemplateService_Service module(bs2api, vorlan, journal);
            module.ServiceCreate();
            WriteWhole(args[2], systemdunit::UnitFileText(module.DisplayName, args[1]));
        } else if (args.size() == 3 && args[0] == "service-man") {
            WriteWhole(args[2], Checked(manpage::ServicePage(ReadWhole(args[1])), args[1]));
        } else if (args.size() == 4 && args[0] == "settings-man") {
            WriteWhole(args[3],
                       Checked(manpage::SettingsPage(ReadWhole(args[1]), ReadWhole(args[2])), args[1]));
        } else if (args.size() == 3 && args[0] == "operator-readme") {
            WriteWhole(args[2], OperatorReadme(ReadWhole(args[1])));
        } else {
            std::cerr << "usage: bs2v_generate unit EXECUTABLE OUT | service-man TEMPLATE OUT | "
                         "settings-man TEMPLATE HELP_TEXT OUT | operator-readme GUIDE OUT\n";
            return 2;
        }
    } catch (const std::exception &e) {
        std::cerr << "bs2v_generate: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
