// Default options of the sanitizer runtimes, linked into every program of a sanitizer build. The
// runtimes read them before main, so a test run by ctest, the test listing at discovery and a program
// a test starts all behave alike; ASAN_OPTIONS and friends in the environment still override them.

#define VL_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

// A fault stops the program at once, with the stack, so a test cannot pass over it.
VL_SANITIZER_HOOK const char* __asan_default_options() {
  return "halt_on_error=1:check_initialization_order=1:detect_leaks=1";
}

VL_SANITIZER_HOOK const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

VL_SANITIZER_HOOK const char* __lsan_default_options() {
  return "suppressions=" VELMORA_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}

VL_SANITIZER_HOOK const char* __tsan_default_options() {
  return "suppressions=" VELMORA_SANITIZER_DIR "/tsan.supp:halt_on_error=1:second_deadlock_stack=1";
}
