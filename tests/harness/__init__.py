"""What every suite of folia.cgi stands on: the web servers in front of the
program (servers), the sample documents (samples), the raw HTTP and FastCGI
clients (raw_request, fastcgi_client), the CGI program's reply as what its
responder must answer (oracle), what /proc says of the processes a suite
starts (processes), the program's fixed texts (texts) and the rule for a
tool this machine lacks (lacking).

CTest puts tests/ on PYTHONPATH, so a suite imports `from harness import
servers`; a script run by hand does the same with PYTHONPATH=tests."""
