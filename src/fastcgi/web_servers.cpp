// FCGI_WEB_SERVER_ADDRS: the one parser of the list, and the check of a peer.
#include "web_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An entry longer than the longest IPv6 text is no address.
constexpr std::size_t MAX_ENTRY_LENGTH = INET6_ADDRSTRLEN;

// Every address as an IPv6 one, IPv4 ones mapped, so that an IPv4 peer of a
// dual-stack socket (::ffff:a.b.c.d) and of an IPv4 socket compare alike:
// as many as the list has entries.
in6_addr* allowed = nullptr;
std::size_t allowed_count = 0;
bool any_peer = true;

in6_addr mapped_ipv4(in_addr address)
{
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &address, sizeof address);
    return mapped;
}

// The address `entry` (of `length` bytes, not terminated) names, or false.
bool read_address(const char* entry, std::size_t length, in6_addr* address)
{
    if (length >= MAX_ENTRY_LENGTH) {
        return false;
    }
    char text[MAX_ENTRY_LENGTH];
    std::memcpy(text, entry, length);
    text[length] = '\0';
    in_addr ipv4{};
    // inet_pton, not inet_aton: a space or any text after the address makes
    // the entry no address, and only the dotted quad is an IPv4 address.
    if (inet_pton(AF_INET, text, &ipv4) == 1) {
        *address = mapped_ipv4(ipv4);
        return true;
    }
    return inet_pton(AF_INET6, text, address) == 1;
}

} // namespace

void read_web_servers()
{
    std::free(allowed);
    allowed = nullptr;
    allowed_count = 0;
    any_peer = true;
    const char* list = std::getenv("FCGI_WEB_SERVER_ADDRS");
    if (list == nullptr || *list == '\0') {
        return;
    }
    any_peer = false;
    std::size_t entries = 1;
    for (const char* comma = std::strchr(list, ','); comma != nullptr; comma = std::strchr(comma + 1, ',')) {
        ++entries;
    }
    allowed = static_cast<in6_addr*>(std::malloc(entries * sizeof *allowed));
    if (allowed == nullptr) {
        // The list allows nothing, as one that names no address.
        std::fputs("folia.cgi: FCGI_WEB_SERVER_ADDRS: no memory for the list\n", stderr);
        return;
    }
    for (const char* entry = list;;) {
        const char* end = std::strchr(entry, ',');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - entry) : std::strlen(entry);
        in6_addr address{};
        if (read_address(entry, length, &address)) {
            allowed[allowed_count++] = address;
        } else {
            std::fprintf(stderr, "folia.cgi: FCGI_WEB_SERVER_ADDRS: \"%.*s\" is not an address\n",
                         static_cast<int>(length), entry);
        }
        if (end == nullptr) {
            break;
        }
        entry = end + 1;
    }
}

bool is_allowed_peer(const sockaddr_storage& address, char* text, socklen_t text_size)
{
    in6_addr peer{};
    if (address.ss_family == AF_INET) {
        peer = mapped_ipv4(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    } else if (address.ss_family == AF_INET6) {
        peer = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    } else {
        return true;
    }
    if (any_peer) {
        return true;
    }
    for (std::size_t i = 0; i < allowed_count; ++i) {
        if (std::memcmp(&allowed[i], &peer, sizeof peer) == 0) {
            return true;
        }
    }
    if (IN6_IS_ADDR_V4MAPPED(&peer)) {
        inet_ntop(AF_INET, &peer.s6_addr[12], text, text_size);
    } else {
        inet_ntop(AF_INET6, &peer, text, text_size);
    }
    return false;
}
