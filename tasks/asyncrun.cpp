#include "tasks/asyncrun.h"

#include "tasks/asyncfunc.h"

ASyncRun::ASyncRun(ASyncFunc* function)
    : function(function)
{
}

ASyncRun::~ASyncRun()
{
    delete function;
}

void ASyncRun::run()
{
    if (function)
        function->execute();
}
