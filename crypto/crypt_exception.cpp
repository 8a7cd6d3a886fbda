/*
 * Owns its message, so what() stays valid while the exception lives.
 */
#include "crypto/crypt_exception.h"

#include <utility>

crypt_exception::crypt_exception(std::string message)
    : message(std::move(message))
{
}

const char* crypt_exception::what() const noexcept
{
    return message.c_str();
}
