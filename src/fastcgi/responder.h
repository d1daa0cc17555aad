// The FastCGI responder: the second way of starting the program.
#pragma once

// Answers FastCGI requests (role Responder) from the listening socket on
// standard input, one at a time, each with the reply the CGI program gives
// for the same variables, until SIGTERM or the socket fails. A failure ends
// its request, never the process. Returns the process's exit status.
int serve_fastcgi(int argc, char** argv);
