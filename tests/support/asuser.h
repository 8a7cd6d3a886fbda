#ifndef ASUSER_H
#define ASUSER_H

#include <QString>

#include <functional>

#include <sys/types.h>

// Runs a piece of the product as another user, in a child process of the test made with fork():
// root, as which the tests run, may write anywhere whatever the permission bits say. Needs root.
namespace AsUser {
// The string work returns in the child, which runs as uid (and as gid); a string starting with
// "failed:" when the child could not become that user or did not end.
QString call(uid_t uid, gid_t gid, const std::function<QString()>& work);
}

#endif
