/*
 * Wraps LibTomCrypt for the program's RSA work. crypt_init registers the sprng generator, selects
 * the TomsFastMath descriptor and registers SHA-1, and keeps their table indices in hash_idx and
 * prng_idx. Signing and verifying hash the message with SHA-1 and hand the digest, with those
 * indices, to the PSS routines. verify_msg, sign_msg, create_key and load_key (through its buffer
 * form) and save_key first call requireInitialised, so crypt_init must run before them. check_err
 * turns every library error code into a crypt_exception.
 */
#include "crypto/rsautils.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/tfm_desc.h"

// Stays negative until crypt_init finds the hash; requireInitialised reads a negative index as
// "not initialised".
int hash_idx = -1;
int prng_idx = -1;

namespace {

// LibTomCrypt aborts the process on some argument checks; refuse such calls with an exception instead.
void requireInitialised()
{
    // ltc_mp has no name until crypt_init copies tfm_desc into it, so all three tests fail
    // together before that call.
    if (ltc_mp.name == nullptr || hash_idx < 0 || prng_idx < 0)
        throw crypt_exception("crypt_init has not been called");
}

// Turns a broken precondition into an exception named after the library function, for example
// "rsa_import: invalid argument".
void requireArgument(bool ok, char const* functionName)
{
    if (!ok)
        throw crypt_exception(std::string(functionName) + ": invalid argument");
}

// The file is closed before anything is thrown, so the handle is released even after a failed
// write; fclose flushes buffered data, so a write error may only show here.
void closeWritten(std::FILE* file, bool written, char const* fileName)
{
    // A full disk must not leave a truncated key or signature behind unnoticed.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed)
        throw crypt_exception(std::string("Cannot write file: ") + fileName);
}

} // namespace

// If a lookup by name fails, the index stays at -1 and requireInitialised refuses every later
// call.
void crypt_init()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sha1");
    ltc_mp = tfm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    hash_idx = find_hash("sha1");
    prng_idx = find_prng("sprng");
}

// One-shot SHA-1; digest must have room for SHA1_DIGEST_SIZE (20) bytes.
void hash_msg(unsigned char const* message, unsigned long length, unsigned char* digest)
{
    hash_state state;
    sha1_init(&state);
    sha1_process(&state, message, length);
    sha1_done(&state, digest);
}

// The library's return code reports input it rejects, which check_err throws, while status reports
// the match: 1 only for a valid signature, so a well-formed wrong signature returns false. message
// may be null only when length is 0.
bool verify_msg(Rsa_key* key, unsigned char const* message, unsigned long length,
                unsigned char* signature, unsigned long signatureLength)
{
    requireInitialised();
    requireArgument(key && (message || length == 0) && signature, "rsa_verify_hash");
    unsigned char digest[SHA1_DIGEST_SIZE];
    hash_msg(message, length, digest);
    int status = 0;
    check_err("rsa_verify_hash",
              rsa_verify_hash_ex(signature, signatureLength, digest, SHA1_DIGEST_SIZE, LTC_PKCS_1_PSS,
                                 hash_idx, SIGNATURE_SALT_LENGTH, &status, key));
    return status == 1;
}

// PSS with an 8-byte salt drawn from the generator at prng_idx, so two signatures of the same
// message differ.
void sign_msg(Rsa_key* key, unsigned char const* message, unsigned long length,
              unsigned char* out, unsigned long* outLength)
{
    requireInitialised();
    requireArgument(key && (message || length == 0) && out && outLength, "rsa_sign_hash");
    unsigned char digest[SHA1_DIGEST_SIZE];
    hash_msg(message, length, digest);
    check_err("rsa_sign_hash",
              rsa_sign_hash_ex(digest, SHA1_DIGEST_SIZE, out, outLength, LTC_PKCS_1_PSS, nullptr, prng_idx,
                               hash_idx, SIGNATURE_SALT_LENGTH, key));
}

// 128 bytes give a 1024-bit modulus with public exponent 65537.
void create_key(Rsa_key* key)
{
    requireInitialised();
    requireArgument(key != nullptr, "rsa_make_key");
    check_err("rsa_make_key",
              rsa_make_key(nullptr, prng_idx, GENERATED_KEY_BYTES, GENERATED_KEY_EXPONENT, key));
}

void load_key(Rsa_key* key, unsigned char const* buffer, unsigned long length)
{
    requireInitialised();
    // An empty buffer trips an argument check inside the library, which aborts the process.
    requireArgument(key && buffer && length > 0, "rsa_import");
    check_err("rsa_import", rsa_import(buffer, length, key));
}

// Imports the whole KEY_FILE_SIZE (2048-byte) buffer, the fixed size save_key writes; the fread
// count is ignored and bytes past 2048 are never read. requireInitialised runs only in the buffer
// form, after the file has been read.
void load_key(Rsa_key* key, char const* fileName)
{
    requireArgument(fileName != nullptr, "rsa_import");
    // Cleared, so that a short file fails in the import instead of importing stale bytes.
    unsigned char buffer[KEY_FILE_SIZE] = {};
    std::FILE* file = std::fopen(fileName, "rb");
    if (!file)
        throw crypt_exception(std::string("Cannot open file for reading: ") + fileName);
    (void)std::fread(buffer, 1, KEY_FILE_SIZE, file);
    std::fclose(file);
    // Either way the key bytes are wiped from the stack before leaving.
    try {
        load_key(key, buffer, KEY_FILE_SIZE);
    } catch (...) {
        zeromem(buffer, sizeof(buffer));
        throw;
    }
    zeromem(buffer, sizeof(buffer));
}

// rsa_export shrinks length to the exported size, but the file always gets all KEY_FILE_SIZE
// bytes, zero-padded, which is the size load_key reads back.
void save_key(Rsa_key* key, int type, char const* fileName)
{
    requireInitialised();
    requireArgument(key && fileName, "rsa_export");
    // Cleared, so that the unused tail of the file never carries leftovers of the stack.
    unsigned char buffer[KEY_FILE_SIZE] = {};
    unsigned long length = KEY_FILE_SIZE;
    check_err("rsa_export", rsa_export(buffer, &length, type, key));
    std::FILE* file = std::fopen(fileName, "wb");
    if (!file) {
        zeromem(buffer, sizeof(buffer));
        throw crypt_exception(std::string("Cannot open file for writing: ") + fileName);
    }
    const bool written = std::fwrite(buffer, 1, KEY_FILE_SIZE, file) == KEY_FILE_SIZE;
    zeromem(buffer, sizeof(buffer));
    closeWritten(file, written, fileName);
}

// Grows the buffer by 2048 bytes per round and stops after the first short read. Example: a
// 5000-byte file reads 2048, 2048, 904, giving length 5000 in a 6144-byte buffer; a 4096-byte file
// takes a third round that reads 0.
void read_file(char const* fileName, unsigned char** buffer, unsigned long* length)
{
    requireArgument(fileName && buffer && length, "read_file");
    *length = 0;
    std::FILE* file = std::fopen(fileName, "rb");
    if (!file)
        throw crypt_exception(std::string("Cannot open file for reading: ") + fileName);
    std::size_t count = 0;
    do {
        auto* grown = static_cast<unsigned char*>(std::realloc(*buffer, *length + FILE_READ_INCREMENT));
        if (!grown) {
            std::fclose(file);
            throw crypt_exception(std::string("Out of memory reading file: ") + fileName);
        }
        *buffer = grown;
        count = std::fread(*buffer + *length, 1, FILE_READ_INCREMENT, file);
        *length += count;
    } while (count == FILE_READ_INCREMENT);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    // Without this check a read error would pass as a shorter file.
    if (failed)
        throw crypt_exception(std::string("Cannot read file: ") + fileName);
}

// A zero length creates or truncates the file without calling fwrite.
void write_file(char const* fileName, unsigned char* data, unsigned long length)
{
    requireArgument(fileName && (data || length == 0), "write_file");
    std::FILE* file = std::fopen(fileName, "wb");
    if (!file)
        throw crypt_exception(std::string("Cannot open file for writing: ") + fileName);
    const bool written = length == 0 || std::fwrite(data, 1, length, file) == length;
    closeWritten(file, written, fileName);
}

// CRYPT_OK returns; any other code becomes a crypt_exception with the library's message, for
// example "rsa_import: " followed by it.
void check_err(char const* functionName, int code)
{
    if (code == CRYPT_OK)
        return;
    throw crypt_exception(std::string(functionName) + ": " + error_to_string(code));
}
