#ifndef SPACENEEDS_H
#define SPACENEEDS_H

#include <QtGlobal>

#include "fileops/volumeinfo.h"

class FileSpecifications;

// The most space a run of the plan occupies at once, beyond what is on disk when it starts, on
// the file system of the temporary directory and on that of the installation.
// Temporary directory: every download still to fetch (kept to the end, for a resumed run), every
// file rebuilt from a patch, and the prepared form of every file fetched now (unpacked files;
// plain files only where they can be moved into the installation). Installation: the installed
// size of every new file, since the replacement keeps each old file set aside until all new files
// are in place. On one file system, a prepared file that is moved stops counting in the temporary
// directory as it starts counting in the installation: the peak is reached when the last file is
// in place, and is downloads + rebuilt files + installed files. Every file counts in whole blocks.
class SpaceNeeds
{
public:
    static SpaceNeeds of(const FileSpecifications& plan, const VolumeInfo& temporary, const VolumeInfo& installation);

    bool oneFileSystem = false;
    quint64 temporary = 0;    // on one file system: the whole need, and installation is 0
    quint64 installation = 0;
};

#endif
