#!/usr/bin/perl
# The span reply written as a plain Perl CGI script, a peer for the throughput
# runs: "<document>;bytes=<start>-<end>" in PATH_TRANSLATED, the type tag at
# offset 8 checked, then the inclusive span in one read.
use strict;
use warnings;

sub fail {
    my ($message) = @_;
    print "Content-type: text/plain\nStatus: 599 CGI Error - [$message]\n\nspan.pl: $message\n";
    exit 255;
}

my ($path, $suffix) = split /;/, ($ENV{PATH_TRANSLATED} // ''), 2;
my ($start, $end) = ($suffix // '') =~ /^bytes=(\d+)-(\d+)/ or fail('invalid request');
my $length = $end - $start + 1;
fail('invalid length') if $length < 1;
open(my $document, '<:raw', $path) or fail("open: $!");
sysseek($document, 8, 0) or fail("lseek: $!");
(sysread($document, my $tag, 4) // -1) == 4 or fail("read: $!");
fail('not a Lamina file') unless $tag eq 'WXRB' || $tag eq 'ZQN2' || $tag eq 'ZQNA';
sysseek($document, $start, 0) or fail("lseek: $!");
defined(sysread($document, my $span, $length)) or fail("read: $!");
binmode STDOUT;
print "Content-type: application/octet-stream\n\n", $span;
