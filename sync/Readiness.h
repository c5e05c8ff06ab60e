#pragma once

#include <string>

class TAPIRegistry;

namespace syncrun {

// Whether the settings let a refresh cycle run: the VORLAN address must be set and must not be
// the first-start placeholder (or any host of the reserved "example" domain), and the BioStar 2
// address must be set. Empty when they do; otherwise what is missing, each item with the command
// that sets it, so that an unconfigured service contacts nothing and says what to do.
std::string NotConfiguredReason(TAPIRegistry &reg);
// The same, reading the settings folder once (its failures reach the caller).
std::string NotConfiguredReason();

} // namespace syncrun
