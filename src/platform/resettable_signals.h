// The signals whose disposition a start can reset, for the library's starts
// and its keeper's alike (POSIX).
#ifndef QUENDRIX_RESETTABLE_SIGNALS_H
#define QUENDRIX_RESETTABLE_SIGNALS_H

#include <signal.h>

// Adds to set every signal whose disposition a start can reset: all but
// SIGKILL, SIGSTOP and the signals that the C library reserves for itself.
inline void addResettableSignals(sigset_t* set) {
  // Between the last classic signal and SIGRTMIN lie those that the C
  // library keeps for its threads.
  const int firstReal = SIGRTMIN;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    if (signal > 31 && signal < firstReal) continue;
    sigaddset(set, signal);
  }
}

#endif
