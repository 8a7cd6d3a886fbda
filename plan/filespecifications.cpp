#include "plan/filespecifications.h"

FileSpecifications::FileSpecifications() = default;

void FileSpecifications::clear()
{
    downloadList.clear();
    replaceList.clear();
    deleteList.clear();
}
