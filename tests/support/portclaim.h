#pragma once

// Ports of 127.0.0.1 that the test servers of this machine use. Tests run
// side by side, each starting servers on ports that the system calls free;
// a port that one test's server has just given up (a server stopped to test
// a server gone for good) is free to the system, and another test's server
// taking it would answer the first test's client. A claim keeps a port out
// of every other test process's choice for as long as the claiming process
// lives, whether its server runs or not.

// Claims `port` for this process; false when another process (or this one)
// holds it already. A claim that cannot be recorded is taken as given.
bool claimPort(int port);

// A TCP port of 127.0.0.1 that nothing listens on right now and that this
// process has claimed; 0 when none could be found.
int claimFreePort();
