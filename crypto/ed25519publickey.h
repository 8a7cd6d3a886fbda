#ifndef ED25519PUBLICKEY_H
#define ED25519PUBLICKEY_H

// The minisign public key file (text) that verifies the second signature of product inis and
// delta indexes, generated at build time from CORVELA_ED25519_PUBLIC_KEY_FILE; empty when the
// build was given none, and then no second signature is asked for.
extern const char ED25519_PUBLIC_KEY[];

#endif
