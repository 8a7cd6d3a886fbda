#ifndef CRYPT_EXCEPTION_H
#define CRYPT_EXCEPTION_H

#include <exception>
#include <string>

// The one exception type of the program: a failure inside the RSA utilities.
// Thrown by value, caught by reference.
class crypt_exception : public std::exception
{
public:
    explicit crypt_exception(std::string message);

    const char* what() const noexcept override;

private:
    std::string message;
};

#endif
