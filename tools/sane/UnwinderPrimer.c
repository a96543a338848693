/* Preloaded into scanimage when tests and benchmarks use it as the peer.
 * SANE's test backend cancels its reader threads asynchronously; one caught
 * while the C library loads its unwinder (on the first thread exit) leaves
 * the loader locked and scanimage stuck. Ending one thread at start-up
 * loads the unwinder before any backend thread exists. */
#include <pthread.h>
#include <stddef.h>

static void* EndAtOnce(void* arg) {
  (void)arg;
  pthread_exit(NULL);
  return NULL;
}

__attribute__((constructor)) static void LoadUnwinder(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, EndAtOnce, NULL) == 0) pthread_join(t, NULL);
}
