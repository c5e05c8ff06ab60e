#pragma once

#include <string>

// Full path of the running executable (UTF-8); empty when the system cannot tell.
std::string ExePath();
