// The web servers a responder on an internet socket answers:
// FCGI_WEB_SERVER_ADDRS, read once at start.
#pragma once

#include <sys/socket.h>

// Reads FCGI_WEB_SERVER_ADDRS from the environment: comma-separated IPv4
// (dotted quad) or IPv6 addresses, nothing else in an entry. An entry that is
// no address allows nothing and is reported on standard error, so that a
// typing error shows as refused connections with their reason, never as an
// open responder. Unset or empty: every peer.
void read_web_servers();

// Whether the peer at `address` may talk to the responder. Peers that are
// not IPv4 or IPv6 (a unix socket's) are left to the socket's permissions.
// When it may not, `text` receives its address for the report.
bool is_allowed_peer(const sockaddr_storage& address, char* text, socklen_t text_size);
