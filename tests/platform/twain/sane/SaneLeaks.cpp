// Leaks inside SANE's backends (a reader buffer lost when a scan is
// cancelled, for one) are SANE's; the checker still sees every leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsane\n"; }
