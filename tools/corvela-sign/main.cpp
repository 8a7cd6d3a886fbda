// corvela-sign: makes key pairs, signs release files and checks signatures, in the format that the
// updater verifies (RSA-PSS over SHA-1, salt 8, 2048-byte key files, FILE.sig beside FILE).

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/filesigner.h"
#include "crypto/rsautils.h"

namespace {

// Exit statuses. "verify" uses all three; the other commands end with OK or FAILURE.
constexpr int EXIT_VALID = 0;
constexpr int EXIT_INVALID = 1;
constexpr int EXIT_FAILURE_STATUS = 2;

const char* const USAGE =
    "Usage: corvela-sign keygen PRIVATE PUBLIC\n"
    "       corvela-sign sign PRIVATE FILE\n"
    "       corvela-sign verify PUBLIC FILE\n"
    "       corvela-sign --help\n";

const char* const HELP =
    "Signs the files that the Corvela updater checks: RSA-PSS signatures over SHA-1\n"
    "(salt length 8), 1024-bit keys with exponent 65537, key files of exactly 2048 bytes.\n"
    "\n"
    "  keygen PRIVATE PUBLIC  make a new key pair and write the private and the public\n"
    "                         key file; existing files are not overwritten\n"
    "  sign PRIVATE FILE      sign FILE with the private key, writing FILE.sig\n"
    "  verify PUBLIC FILE     check FILE.sig against FILE with the public key\n"
    "  --help                 show this text\n"
    "\n"
    "Exit status: 0 success (verify: the signature is valid), 1 verify: the signature is\n"
    "invalid, 2 any error (bad arguments, unreadable or unwritable files, bad keys).\n";

// Frees the key record when a command leaves, also by an exception.
struct KeyRecord
{
    Rsa_key key{};
    bool loaded = false;
    ~KeyRecord()
    {
        if (loaded)
            rsa_free(&key);
    }
};

// Owns a buffer that read_file() fills.
struct FileData
{
    unsigned char* data = nullptr;
    unsigned long length = 0;
    ~FileData() { std::free(data); }
};

bool fileExists(const char* name)
{
    struct stat info;
    return ::stat(name, &info) == 0;
}

int fail(const std::string& text)
{
    std::fprintf(stderr, "corvela-sign: %s\n", text.c_str());
    return EXIT_FAILURE_STATUS;
}

int keygen(const char* privateFile, const char* publicFile)
{
    // A key pair that signed releases cannot be replaced without breaking every installed updater.
    for (const char* name : {privateFile, publicFile}) {
        if (fileExists(name))
            return fail(std::string(name) + " already exists; remove it first to make a new key pair");
    }
    KeyRecord record;
    create_key(&record.key);
    record.loaded = true;
    const mode_t previous = ::umask(077); // the private key is for its owner's eyes only
    try {
        save_key(&record.key, PK_PRIVATE, privateFile);
    } catch (...) {
        ::umask(previous);
        throw;
    }
    ::umask(previous);
    save_key(&record.key, PK_PUBLIC, publicFile);
    std::printf("Wrote private key %s and public key %s\n", privateFile, publicFile);
    return EXIT_VALID;
}

int sign(const char* privateFile, const char* file)
{
    FileSigner signer(privateFile);
    const std::string signatureFile = signer.sign(file);
    std::printf("Wrote %s\n", signatureFile.c_str());
    return EXIT_VALID;
}

int verify(const char* publicFile, const char* file)
{
    KeyRecord record;
    load_key(&record.key, publicFile);
    record.loaded = true;
    FileData message;
    read_file(file, &message.data, &message.length);
    const std::string signatureFile = std::string(file) + ".sig";
    FileData signature;
    read_file(signatureFile.c_str(), &signature.data, &signature.length);
    bool valid = false;
    try {
        valid = verify_msg(&record.key, message.data, message.length, signature.data, signature.length);
    } catch (const crypt_exception& e) {
        // The key and both files were read: what the library rejects now is the signature itself.
        std::printf("Signature invalid: %s (%s)\n", signatureFile.c_str(), e.what());
        return EXIT_INVALID;
    }
    std::printf("Signature %s: %s\n", valid ? "valid" : "invalid", signatureFile.c_str());
    return valid ? EXIT_VALID : EXIT_INVALID;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        std::fputs("\n", stdout);
        std::fputs(HELP, stdout);
        return EXIT_VALID;
    }
    const std::string command = argc > 1 ? argv[1] : "";
    const bool known = command == "keygen" || command == "sign" || command == "verify";
    if (!known || argc != 4) {
        if (argc > 1 && !known)
            std::fprintf(stderr, "corvela-sign: unknown command '%s'\n", argv[1]);
        else if (argc > 1)
            std::fprintf(stderr, "corvela-sign: %s takes two arguments\n", argv[1]);
        std::fputs(USAGE, stderr);
        return EXIT_FAILURE_STATUS;
    }
    try {
        crypt_init();
        if (command == "keygen")
            return keygen(argv[2], argv[3]);
        if (command == "sign")
            return sign(argv[2], argv[3]);
        return verify(argv[2], argv[3]);
    } catch (const crypt_exception& e) {
        return fail(e.what());
    }
}
