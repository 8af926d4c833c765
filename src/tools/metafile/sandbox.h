#pragma once
// The system-call filter of the metafile helper, installed before it parses its input: from then
// on no program can be run, no process created (threads can), no socket made or used and no file
// opened for writing, for every thread of the process. Fonts and other files can still be read.
namespace sandbox {

// False when the kernel refused the filter (the caller must then not go on).
bool enter();

// Enters the sandbox, then tries one thing it forbids ("exec", "fork", "socket", "write") or
// allows ("thread", "read"). Exec and fork kill the process with SIGSYS (in sanitizer builds,
// whose runtime forks for its reports, they fail with EPERM instead); sockets and opening for
// writing fail. Returns the exit status: 0 when the call was made, 3 when it was refused, 2 for
// an unknown name or a filter that could not be installed.
int probe(const char* what);

} // namespace sandbox
