// The FastCGI responder: the second way of starting the program.
#pragma once

// Answers FastCGI requests (role Responder) from the listening socket
// `listener`, one at a time, each with the reply the CGI program gives for
// the same variables, until SIGTERM or SIGUSR1, or until the socket fails. A
// failure ends its request, never the process. Returns the process's exit
// status: 0 after SIGTERM or SIGUSR1, 1 when the socket fails.
int serve_fastcgi(int listener, int argc, char** argv);
