// The firmware library's source-coverage counts written on request. In a
// coverage build the profile runtime is linked into this library, hidden
// from everything outside it, and writes at the process's normal exit; a
// process that ends with _exit (a fuzzer's forked child) would lose what
// it counted, so it asks here first. Without coverage this does nothing.
#if defined(SUPERVISOR_COVERAGE_RUNTIME)
extern "C" int __llvm_profile_write_file(void);
#endif

extern "C" __attribute__((visibility("default"))) int SimWriteCoverageCounts(void) {
#if defined(SUPERVISOR_COVERAGE_RUNTIME)
  return __llvm_profile_write_file();
#else
  return 0;
#endif
}
