// The accept call of libfcgi: the build renames the library's calls to
// accept to the function here, in its own copy of the archive, so that every
// connection the responder takes, on whatever kind of socket, passes the
// check of FCGI_WEB_SERVER_ADDRS.
//
// The library checks the variable's list only for IPv4 peers and takes any
// other connection unchecked: a responder listening on an IPv6 socket (a
// systemd ListenStream=[::]:9000, spawn-fcgi -a ::) would answer every host
// that reaches it, IPv4 hosts too, which a dual-stack socket shows as
// ::ffff:a.b.c.d. Here every internet peer is checked, before the library
// reads a byte, and a peer not in the list loses its connection at once.
// Unix sockets have no address and are left to their permissions, as the
// library leaves them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Plain C arrays and strings here, no std::string or std::vector: those would
// bring the C++ runtime library's start-up (and, linked dynamically,
// libstdc++ itself) into every CGI request of the same binary.

namespace {

// The addresses allowed, each as an IPv6 address, IPv4 ones mapped; read
// once, at the first connection (the responder serves one at a time).
struct web_servers {
    bool read;
    bool any; // no list, or an empty one: every peer
    in6_addr* addresses;
    std::size_t count;
};

web_servers allowed = {false, true, nullptr, 0};

in6_addr mapped_ipv4(in_addr address)
{
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &address, sizeof address);
    return mapped;
}

// The list of FCGI_WEB_SERVER_ADDRS: addresses separated by commas, with no
// spaces. IPv4 addresses are read as the library reads them (inet_aton's
// forms), so that both checks agree on every IPv4 peer. An entry that is no
// address allows nothing, and is reported, so that a typing error shows as
// refused connections with their reason, never as an open responder. Out of
// memory for the list, nothing is allowed.
void read_web_servers()
{
    allowed.read = true;
    const char* list = std::getenv("FCGI_WEB_SERVER_ADDRS");
    if (list == nullptr || *list == '\0') {
        return;
    }
    allowed.any = false;
    std::size_t entries = 1;
    for (const char* c = list; *c != '\0'; ++c) {
        entries += *c == ',' ? 1 : 0;
    }
    // One copy of the list, cut into its entries in place.
    const std::size_t length = std::strlen(list);
    char* text = static_cast<char*>(std::malloc(length + 1));
    allowed.addresses = static_cast<in6_addr*>(std::malloc(entries * sizeof(in6_addr)));
    if (text == nullptr || allowed.addresses == nullptr) {
        std::free(text);
        return;
    }
    std::memcpy(text, list, length + 1);
    for (char* entry = text;;) {
        char* end = std::strchr(entry, ',');
        if (end != nullptr) {
            *end = '\0';
        }
        in_addr ipv4{};
        in6_addr ipv6{};
        if (inet_aton(entry, &ipv4) != 0) {
            allowed.addresses[allowed.count++] = mapped_ipv4(ipv4);
        } else if (inet_pton(AF_INET6, entry, &ipv6) == 1) {
            allowed.addresses[allowed.count++] = ipv6;
        } else {
            std::fprintf(stderr, "folia.cgi: FCGI_WEB_SERVER_ADDRS: \"%s\" is not an address\n", entry);
        }
        if (end == nullptr) {
            break;
        }
        entry = end + 1;
    }
    std::free(text);
}

// Whether the peer at `address` may talk to the responder; `text` receives
// its address for the report when it may not.
bool is_allowed(const sockaddr_storage& address, char* text, socklen_t text_size)
{
    in6_addr peer{};
    if (address.ss_family == AF_INET) {
        peer = mapped_ipv4(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    } else if (address.ss_family == AF_INET6) {
        peer = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    } else {
        return true;
    }
    if (!allowed.read) {
        read_web_servers();
    }
    if (allowed.any) {
        return true;
    }
    for (std::size_t i = 0; i < allowed.count; ++i) {
        if (std::memcmp(&allowed.addresses[i], &peer, sizeof peer) == 0) {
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

} // namespace

// accept(2) as the library calls it, taking only the allowed peers' connections.
extern "C" int folia_fcgi_accept(int listener, sockaddr* address, socklen_t* length)
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (fd < 0) {
            return fd;
        }
        char text[INET6_ADDRSTRLEN] = "";
        if (is_allowed(peer, text, sizeof text)) {
            if (address != nullptr && length != nullptr) {
                std::memcpy(address, &peer, std::min<socklen_t>(*length, peer_length));
                *length = peer_length;
            }
            return fd;
        }
        close(fd);
        std::fprintf(stderr, "folia.cgi: FastCGI connection from %s refused: not in FCGI_WEB_SERVER_ADDRS\n", text);
    }
}
