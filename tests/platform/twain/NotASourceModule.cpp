// A shared library without "DS_Entry": the manager must skip it.
extern "C" __attribute__((visibility("default"))) int SomethingElse() { return 42; }
