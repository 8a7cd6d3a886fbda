#ifndef FILESIGNER_H
#define FILESIGNER_H

#include <string>

#include "crypto/rsautils.h"

// Signs whole files with a private key file the way the updater checks them: the signature goes
// beside the file as FILE.sig. Shared by the vendor tools. Every failure throws crypt_exception;
// crypt_init() must have been called.
class FileSigner
{
public:
    // Loads the key; refuses a key file that holds only a public key.
    explicit FileSigner(const std::string& privateKeyFile);
    ~FileSigner();
    FileSigner(const FileSigner&) = delete;
    FileSigner& operator=(const FileSigner&) = delete;

    // Writes fileName + ".sig" and returns that name.
    std::string sign(const std::string& fileName);
    // True when fileName + ".sig" is a valid signature of fileName by this key.
    bool verify(const std::string& fileName);

private:
    Rsa_key key{};
};

#endif
