#ifndef UPDATECHANNEL_H
#define UPDATECHANNEL_H

// The release channel an installation follows; stored as int.
enum UpdateChannel {
    StableChannel = 0,
    BetaChannel = 1,
    AlphaChannel = 2
};

#endif
