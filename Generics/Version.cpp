/*
 * Joins the program name and the build's constants into one line.
 */
#include "Generics/Version.h"

#include "Generics/BuildCommit.h"
#include "Generics/BuildConfig.h"

std::string VersionText(const std::string &program) {
    return program + " V." + buildconfig::ProjectVersion + " (commit " + buildconfig::Commit + ")\n";
}
