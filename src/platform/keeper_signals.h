// The signals that the keeper ignores (it ends when the host does, never at
// a terminal's or a group's signal), and so the ones that each analyser's
// start puts back to their default: the keeper catches none.
#ifndef QUENDRIX_KEEPER_SIGNALS_H
#define QUENDRIX_KEEPER_SIGNALS_H

#include <signal.h>

constexpr int KEEPER_IGNORED[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
constexpr int KEEPER_IGNORED_COUNT = static_cast<int>(sizeof KEEPER_IGNORED / sizeof KEEPER_IGNORED[0]);

#endif
