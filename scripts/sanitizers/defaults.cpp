// Run-time options of the sanitizers, built into every executable of a
// sanitizer build so that children started with an environment of their
// own behave like their parent. An option set in the environment still
// wins over these.
#ifndef VERIMO_SANITIZER_DIR
#error VERIMO_SANITIZER_DIR names the folder of the suppression files
#endif

extern "C" {

// Referenced by name by the sanitizer run-times; unused in a plain build.
__attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1:"
         "check_initialization_order=1:detect_leaks=1:"
         "suppressions=" VERIMO_SANITIZER_DIR "/asan.supp";
}

__attribute__((used, visibility("default"))) const char* __lsan_default_options() {
  return "suppressions=" VERIMO_SANITIZER_DIR "/lsan.supp";
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

// Debian's libraries are not built for ThreadSanitizer: it cannot see their
// own synchronisation (a function-local static of cpp-httplib, built on first
// use under its guard, reads as a race between two request threads), so
// accesses they make through intercepted calls are not reported. Every
// access of this program's code still is.
__attribute__((used, visibility("default"))) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:"
         "suppressions=" VERIMO_SANITIZER_DIR "/tsan.supp";
}

}
