/*
 * Signs and verifies whole files through the rsautils calls, which report every failure by
 * throwing crypt_exception; FileData frees each buffer read_file fills, on a throw as on a return.
 */
#include "crypto/filesigner.h"

#include <cstdlib>

namespace {

// Owns a buffer that read_file() fills, also when it throws.
struct FileData
{
    unsigned char* data = nullptr;
    unsigned long length = 0;
    ~FileData() { std::free(data); }
};

}

FileSigner::FileSigner(const std::string& privateKeyFile)
{
    load_key(&key, privateKeyFile.c_str());
    // A throwing constructor gets no destructor call, so the loaded key is freed here before the
    // throw.
    if (key.type != PK_PRIVATE) {
        rsa_free(&key);
        throw crypt_exception(privateKeyFile + " holds a public key; signing needs the private key");
    }
}

FileSigner::~FileSigner()
{
    rsa_free(&key);
}

std::string FileSigner::sign(const std::string& fileName)
{
    FileData message;
    read_file(fileName.c_str(), &message.data, &message.length);
    unsigned char signature[KEY_FILE_SIZE];
    // Starts as the buffer's capacity; the count sign_msg leaves in it is what write_file writes.
    unsigned long signatureLength = sizeof(signature);
    sign_msg(&key, message.data, message.length, signature, &signatureLength);
    const std::string signatureFile = fileName + ".sig";
    write_file(signatureFile.c_str(), signature, signatureLength);
    return signatureFile;
}

bool FileSigner::verify(const std::string& fileName)
{
    FileData message;
    read_file(fileName.c_str(), &message.data, &message.length);
    FileData signature;
    // A missing .sig throws from read_file outside the try, so it reaches the caller instead of
    // becoming false.
    read_file((fileName + ".sig").c_str(), &signature.data, &signature.length);
    try {
        return verify_msg(&key, message.data, message.length, signature.data, signature.length);
    } catch (const crypt_exception&) {
        // Key and files were read: what the library rejects now is the signature itself.
        return false;
    }
}
