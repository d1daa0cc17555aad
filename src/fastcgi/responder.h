// The FastCGI responder: the second way of starting the program.
#pragma once

// Answers FastCGI requests (role Responder) of the connections of the
// listening socket `listener`, many connections at once and their requests
// one at a time, each with the reply the CGI program gives for the same
// variables, until SIGTERM or SIGUSR1. A failure ends its request, never the
// process; a peer's fault ends its connection. Returns the process's exit
// status: 0 after SIGTERM or SIGUSR1, 1 when the listening socket is gone.
int serve_fastcgi(int listener, int argc, char** argv);

// serve_fastcgi on the listening socket a process manager passes as
// standard input.
int serve_fastcgi_on_standard_input(int argc, char** argv);
