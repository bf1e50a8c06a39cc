// Leak-check suppressions for the test programs of the sanitizer build,
// read by LeakSanitizer when the program ends.
//
// libgomp: per-thread state of the OpenMP runtime under the BLAS, made the
// first time a TBB worker sets its OpenMP thread count and freed when that
// thread ends; the workers are still alive when the check runs.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgomp.so\n"; }
