#ifndef RSAUTILS_H
#define RSAUTILS_H

#include <tomcrypt.h>

#include "crypto/crypt_exception.h"

// RSA signatures with PSS padding over SHA-1 digests, on LibTomCrypt with TomsFastMath.
// Every function but hash_msg reports failure by throwing crypt_exception.

constexpr unsigned long SHA1_DIGEST_SIZE = 20;
constexpr unsigned long SIGNATURE_SALT_LENGTH = 8;
constexpr int GENERATED_KEY_BYTES = 128;       // 1024-bit modulus
constexpr long GENERATED_KEY_EXPONENT = 65537;
constexpr unsigned long KEY_FILE_SIZE = 2048;   // key files and the built-in key buffer
constexpr unsigned long FILE_READ_INCREMENT = 2048;

// Indices of SHA-1 and of the "sprng" generator in LibTomCrypt's tables, set by crypt_init().
extern int hash_idx;
extern int prng_idx;

// Registers the generator and the hash and selects TomsFastMath. Safe to call again.
void crypt_init();

void hash_msg(unsigned char const* message, unsigned long length, unsigned char* digest);

// False for a signature that does not match; throws when the library rejects the input.
bool verify_msg(Rsa_key* key, unsigned char const* message, unsigned long length,
                unsigned char* signature, unsigned long signatureLength);

// outLength: in, the capacity of out; out, the length of the signature.
void sign_msg(Rsa_key* key, unsigned char const* message, unsigned long length,
              unsigned char* out, unsigned long* outLength);

void create_key(Rsa_key* key);

// The key record must be released with rsa_free() after a successful load or creation.
void load_key(Rsa_key* key, unsigned char const* buffer, unsigned long length);
void load_key(Rsa_key* key, char const* fileName);

// type: PK_PUBLIC or PK_PRIVATE. The file is always KEY_FILE_SIZE bytes long.
void save_key(Rsa_key* key, int type, char const* fileName);

// *buffer must be null or come from malloc(); it is grown with realloc() and belongs to the caller,
// also when an exception is thrown.
void read_file(char const* fileName, unsigned char** buffer, unsigned long* length);
void write_file(char const* fileName, unsigned char* data, unsigned long length);

void check_err(char const* functionName, int code);

#endif
