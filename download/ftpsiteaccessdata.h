#ifndef FTPSITEACCESSDATA_H
#define FTPSITEACCESSDATA_H

#include <QString>

// One download server of the pool. A plain value: a download keeps its own copy of the mirror it
// was given and names it back to the pool by `name`.
struct FTPSiteAccessData
{
    QString name;       // the mirrors.ini group that describes it; the pool's lookup key
    QString url;        // base URL completed with "/" and the version number
    int retries = 0;    // errors the mirror may collect before it is dropped
    int timeout = 15;   // engine ticks without data before a download from it is abandoned
    int errorCount = 0;
    int useCount = 0;   // downloads currently assigned to it
    int maxUse = 1;     // downloads it may serve at the same time
};

#endif
