#ifndef PUBLICKEY_H
#define PUBLICKEY_H

#include "crypto/rsautils.h"

// The key that verifies the product ini signatures: a key file's content (public key DER, then
// padding), generated at build time from the file named by CORVELA_PUBLIC_KEY_FILE.
extern const unsigned char PUBLIC_KEY[KEY_FILE_SIZE];

#endif
