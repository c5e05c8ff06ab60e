#include "Generics/LocalIP.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace {

struct IfAddrsFree {
    void operator()(ifaddrs *p) const { freeifaddrs(p); }
};

} // namespace

std::string LocalIPv4Address() {
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0)
        return "127.0.0.1";
    // Frees the whole list on each return below.
    std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
    for (const ifaddrs *it = list.get(); it != nullptr; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const auto *sin = reinterpret_cast<const sockaddr_in *>(it->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr)
            return text;
    }
    return "127.0.0.1";
}
