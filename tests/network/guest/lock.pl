#!/usr/bin/perl
# A program that locks the whole file for writing, as a file server or a DOS emulator does: a
# POSIX record lock (F_SETLK), an open-file-description lock (F_OFD_SETLK) or an flock, on a
# descriptor open for reading and writing (an NFSv4 write lock needs one).
#
# usage: lock.pl posix|ofd|flock try FILE             exit 0: got the lock; 1: another holds it
#        lock.pl posix|ofd hold FILE READY SECONDS   waits up to 10 s for the lock, creates READY
#                                                    once it holds it, and keeps it SECONDS
# A refusal is EAGAIN or EWOULDBLOCK, or EACCES, which is how cifs answers a lock it refuses.
use strict;
use warnings;
use Fcntl qw(:DEFAULT :flock);

my ($kind, $mode, $file, $ready, $seconds) = @ARGV;
my ($set, $set_wait) = $kind eq 'ofd' ? (37, 38) : (F_SETLK, F_SETLKW);
# struct flock on x86-64: l_type, l_whence, l_start, l_len, l_pid; the whole file.
my $lock = pack('s s x4 q q i x4', F_WRLCK, 0, 0, 0, 0);
sysopen(my $handle, $file, O_RDWR) or die "lock.pl: open $file: $!\n";

if ($mode eq 'try') {
  exit 0 if $kind eq 'flock' ? flock($handle, LOCK_EX | LOCK_NB) : fcntl($handle, $set, $lock);
  exit 1 if $!{EAGAIN} || $!{EWOULDBLOCK} || $!{EACCES};
  die "lock.pl: lock $file: $!\n";
}
local $SIG{ALRM} = sub { die "lock.pl: no lock on $file within 10 s\n" };
alarm 10;
fcntl($handle, $set_wait, $lock) or die "lock.pl: lock $file: $!\n";
alarm 0;
open(my $marker, '>', $ready) or die "lock.pl: $ready: $!\n";
close $marker;
sleep $seconds;
