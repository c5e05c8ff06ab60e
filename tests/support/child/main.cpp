// The child process of the multi-process and crash tests.
//
//   bs2v_test_child write <folder> <prefix> <count> <go-file> instance|oneshot
//       waits for <go-file> to exist, then writes <prefix>000.. as texts, through one open
//       instance or through the class function each time
//   bs2v_test_child hold <folder> <ready-file>
//       opens the folder, writes one value, creates <ready-file>, and keeps the instance open
//       until its standard input ends; then writes once more through the same instance
//   bs2v_test_child settings-write <folder> <first>
//       writes field-<i> = SettingsValue(i) for i = first, first + 1, ... through the class
//       function, printing i on a line of its own once each write has returned; until killed
//   bs2v_test_child journal-write <folder-with-separator>
//       connects the journal there, marks every row unseen and inserts JournalRow(i) for i = 0,
//       1, ..., one statement each, printing i once each insert has returned; until killed

#include "Generics/APIRegistry.h"
#include "support/child/ChildWork.h"
#include "sync/LastVorlanQuery.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string Name(const std::string &prefix, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", i);
    return prefix + buf;
}

bool WaitForFile(const std::filesystem::path &p) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(p)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int Write(const std::string &folder, const std::string &prefix, int count, const std::string &goFile,
          const std::string &mode) {
    if (!WaitForFile(goFile)) {
        std::cerr << "no start signal\n";
        return 3;
    }
    if (mode == "instance") {
        TAPIRegistry reg(folder, true);
        for (int i = 0; i < count; ++i)
            reg.WriteString(Name(prefix, i), "value of " + Name(prefix, i));
    } else {
        for (int i = 0; i < count; ++i)
            TAPIRegistry::SetString(folder, Name(prefix, i), "value of " + Name(prefix, i));
    }
    return 0;
}

int Hold(const std::string &folder, const std::string &readyFile) {
    TAPIRegistry reg(folder, true);
    reg.WriteString("holder", "open");
    std::ofstream(readyFile) << "ready\n";
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    reg.WriteString("holder-after", "still works");
    return reg.ReadString("holder") == "open" ? 0 : 4;
}

// Each report is written whole and at once, so a kill never leaves a report half told.
void Report(int i) {
    const std::string line = std::to_string(i) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::_Exit(4);
}

int SettingsWrite(const std::string &folder, int first) {
    for (int i = first;; ++i) {
        TAPIRegistry::SetString(folder, childwork::SettingsName(i), childwork::SettingsValue(i));
        Report(i);
    }
}

int JournalWrite(const std::string &folder) {
    TdmLastVorlanQuery journal;
    journal.connectar(folder);
    journal.executar("update last_query set llegit=0;");
    for (int i = 0;; ++i) {
        if (!journal.executar("insert into last_query (dades, llegit) values (?, 1);",
                              {childwork::JournalRow(i)}))
            return 3;
        Report(i);
    }
}

} // namespace

int main(int argc, char **argv) {
    try {
        std::string role = argc > 1 ? argv[1] : "";
        if (role == "write" && argc == 7)
            return Write(argv[2], argv[3], std::stoi(argv[4]), argv[5], argv[6]);
        if (role == "hold" && argc == 4)
            return Hold(argv[2], argv[3]);
        if (role == "settings-write" && argc == 4)
            return SettingsWrite(argv[2], std::stoi(argv[3]));
        if (role == "journal-write" && argc == 3)
            return JournalWrite(argv[2]);
        std::cerr << "usage: bs2v_test_child write|hold|settings-write|journal-write ...\n";
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "bs2v_test_child: " << e.what() << "\n";
        return 1;
    }
}
