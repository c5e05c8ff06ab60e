#pragma once

#include <string>

// The machine's own IPv4 address, proposed as the BioStar 2 server's address: the first
// non-loopback IPv4 address of an interface that is up, in the order the system lists them;
// "127.0.0.1" when there is none.
std::string LocalIPv4Address();
