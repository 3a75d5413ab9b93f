// Defaults the sanitizers of a test program read at start (each program links this file).

extern "C" {

// libfuse 2.9 keeps each loop thread's call context in thread-specific data; a loop thread still
// ending when the library deletes its key at unmount leaves that context unreachable.
const char* __lsan_default_suppressions() { return "leak:libfuse.so.2\n"; }

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

}
