// The echo core's loop: reads whole frames from a socket and writes each back unchanged, until
// end-of-file. Shared by the echo core and the benchmark's bare-socket baseline, so both measure
// the same work on the core side.
#pragma once

// 0 at end-of-file between frames, 1 on a cut frame or a write error.
int echoFrames(int fd);
