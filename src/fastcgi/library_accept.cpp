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
#include <string>
#include <vector>

namespace {

// The addresses allowed, each as an IPv6 address, IPv4 ones mapped.
struct web_servers {
    bool any; // no list, or an empty one: every peer
    std::vector<in6_addr> addresses;
};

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
// refused connections with their reason, never as an open responder.
web_servers read_web_servers()
{
    web_servers servers{true, {}};
    const char* list = std::getenv("FCGI_WEB_SERVER_ADDRS");
    if (list == nullptr || *list == '\0') {
        return servers;
    }
    servers.any = false;
    const std::string text(list);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string entry = text.substr(start, end - start);
        in_addr ipv4{};
        in6_addr ipv6{};
        if (inet_aton(entry.c_str(), &ipv4) != 0) {
            servers.addresses.push_back(mapped_ipv4(ipv4));
        } else if (inet_pton(AF_INET6, entry.c_str(), &ipv6) == 1) {
            servers.addresses.push_back(ipv6);
        } else {
            std::fprintf(stderr, "folia.cgi: FCGI_WEB_SERVER_ADDRS: \"%s\" is not an address\n", entry.c_str());
        }
        start = end + 1;
    }
    return servers;
}

const web_servers& allowed_web_servers()
{
    static const web_servers servers = read_web_servers();
    return servers;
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
    const web_servers& servers = allowed_web_servers();
    if (servers.any) {
        return true;
    }
    for (const in6_addr& allowed : servers.addresses) {
        if (std::memcmp(&allowed, &peer, sizeof peer) == 0) {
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
