#pragma once
// The system-call filters of the metafile helper, in two steps.
//
// enterStartup() is installed first, while Qt, its plugins and fontconfig start: no program can
// be run, no process created (threads can), no socket made and no file opened for writing.
//
// lock() is installed once start-up is done and before the helper reads its input: from then on
// only the calls the record readers and the drawing make are allowed (reading files and the
// helper's pipes, memory that is never executable, threads, clocks), anything else kills the
// process; and the process is undumpable, so nothing it runs can be attached to, or attach to
// the viewer. Both filters hold for every thread of the process.
namespace pikora::sandbox {

// False when the kernel refused the filter (the caller must then not go on).
bool enterStartup();
bool lock();

// Enters both filters, then tries one call that they forbid or allow (see kProbes in
// sandbox.cpp). ARG is a file or folder for the file calls, an address in the parent for
// "process_vm_readv". Forbidden calls kill the process with SIGSYS (in sanitizer builds, whose
// runtime forks for its reports, they fail with EPERM instead); sockets and files opened for
// writing fail with EACCES in every build. Returns the exit status: 0 when the call was made,
// 3 when it was refused, 2 for an unknown name or a filter that could not be installed.
int probe(const char* what, const char* arg);

} // namespace pikora::sandbox
