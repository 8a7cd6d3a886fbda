#ifndef TFM_DESC_H
#define TFM_DESC_H

#include <tomcrypt.h>

// LibTomCrypt's big-number interface over TomsFastMath. Debian's LibTomCrypt ships only the
// LibTomMath and GMP descriptors, so this one is ours.
#ifdef __cplusplus
extern "C" {
#endif

extern const ltc_math_descriptor tfm_desc;

// Largest modulus, in bits, that exponentiation accepts (TomsFastMath's fixed operand size).
int tfm_desc_max_modulus_bits(void);

#ifdef __cplusplus
}
#endif

#endif
