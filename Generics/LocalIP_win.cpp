/*
 * Asks Windows for the adapter list, then returns the first IPv4 address that is not loopback, on
 * an adapter that is up. Failing to get the list and finding no address both give 127.0.0.1.
 */
#include "Generics/LocalIP.h"

#include "Generics/WinApi.h"

#include <iphlpapi.h>

#include <string>
#include <vector>

std::string LocalIPv4Address() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    // ULONGLONG elements keep the adapter records suitably aligned.
    std::vector<ULONGLONG> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call puts the size it needs in size, and the next turn allocates that much.
    // The list can grow between two calls, hence more than one retry; the limit of four keeps the
    // loop finite.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        // The extra element covers the remainder of the division: 16384 bytes give 2049 elements,
        // 20 bytes give 3.
        buffer.assign(size / sizeof(ULONGLONG) + 1, 0);
        rc = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (rc != NO_ERROR)
        return "127.0.0.1";
    for (const IP_ADAPTER_ADDRESSES *a = reinterpret_cast<const IP_ADAPTER_ADDRESSES *>(buffer.data());
         a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const SOCKADDR *sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET)
                continue;
            // sin_addr is in network order: the bytes read in memory order are the dotted quad.
            const auto *b =
                reinterpret_cast<const unsigned char *>(&reinterpret_cast<const SOCKADDR_IN *>(sa)->sin_addr);
            // A 127.x address can also sit on an adapter that is not of the loopback type.
            if (b[0] == 127)
                continue;
            return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                   std::to_string(b[3]);
        }
    }
    return "127.0.0.1";
}
