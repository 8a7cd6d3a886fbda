/*
 * Empties all five lists so the same plan can be filled again from scratch.
 */
#include "plan/filespecifications.h"

FileSpecifications::FileSpecifications() = default;

void FileSpecifications::clear()
{
    downloadList.clear();
    rebuildList.clear();
    fallbackDownloadList.clear();
    replaceList.clear();
    deleteList.clear();
}
