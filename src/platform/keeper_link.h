// The host's link to its keeper (keeper_start_posix.cpp), for the runs'
// side (keeper_posix.cpp): the keeper in use, started on first need and
// anew once it has gone, whose control socket stays open for as long as
// any thread uses it.
#ifndef QUENDRIX_KEEPER_LINK_H
#define QUENDRIX_KEEPER_LINK_H

struct KeeperLink;

// The keeper in use, started if need be, for one use (the folder notes
// queued are sent as far as it takes them now): 0 with *link, or
// the error that stopped its start (*link null), or 0 with *link null
// where no keeper can run here at all (the host then starts programs itself).
int acquireKeeper(KeeperLink** link);
// The end of a use.
void releaseKeeper(KeeperLink* link);
// The keeper was found gone: the next acquireKeeper starts another.
void retireKeeper(KeeperLink* link);
int keeperControl(const KeeperLink* link);

#endif
