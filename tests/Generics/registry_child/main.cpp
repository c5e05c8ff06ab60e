// Child process for the multi-process tests of the settings store.
//
//   registry_child write <folder> <prefix> <count> <go-file> instance|oneshot
//       waits for <go-file> to exist, then writes <prefix>000.. as texts, through one open
//       instance or through the class function each time
//   registry_child hold <folder> <ready-file>
//       opens the folder, writes one value, creates <ready-file>, and keeps the instance open
//       until its standard input ends; then writes once more through the same instance

#include "Generics/APIRegistry.h"

#include <chrono>
#include <cstdio>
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

} // namespace

int main(int argc, char **argv) {
    try {
        std::string role = argc > 1 ? argv[1] : "";
        if (role == "write" && argc == 7)
            return Write(argv[2], argv[3], std::stoi(argv[4]), argv[5], argv[6]);
        if (role == "hold" && argc == 4)
            return Hold(argv[2], argv[3]);
        std::cerr << "usage: registry_child write|hold ...\n";
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "registry_child: " << e.what() << "\n";
        return 1;
    }
}
