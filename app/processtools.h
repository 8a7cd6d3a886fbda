#ifndef PROCESSTOOLS_H
#define PROCESSTOOLS_H

// Starts the client program once the update is done.
class ProcessTools
{
public:
    static void startCv3Client();
};

#endif
