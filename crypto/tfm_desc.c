/*
 * Implements LibTomCrypt's math descriptor over TomsFastMath's fixed-size fp_int, so that
 * crypt_init can install tfm_desc as ltc_mp. Each entry casts the library's opaque pointers to
 * fp_int through NUM, arithmetic entries check operand sizes against FP_SIZE before calling the
 * fp_ routine, and from_fp maps result codes to LibTomCrypt's. Numbers are heap fp_ints made by
 * init and wiped by deinit; Montgomery setup allocates one digit that montgomery_deinit frees.
 * Inversion and exponentiation reduce their inputs and handle modulus 1, negative values and even
 * moduli themselves, and primality runs trial division before the requested Miller-Rabin rounds.
 */
#include "crypto/tfm_desc.h"

#include <stdlib.h>
#include <string.h>
/* tomcrypt.h (included above) defines CRYPT, which keeps tfm.h from typedefing ulong64 again. */
#include <tfm.h>

/*
 * TomsFastMath numbers have a fixed capacity (FP_SIZE digits) and its routines truncate
 * silently when a result does not fit. LibTomCrypt expects arbitrary precision, so every
 * operation whose result could exceed the capacity is refused with CRYPT_OVERFLOW instead
 * of returning a wrong number.
 */

#define NUM(x) ((fp_int*)(x))
/* Capacity of one fp_int in digits. */
#define MAX_DIGITS FP_SIZE
/* Exponentiation needs room for the product of two residues plus one digit. */
#define MAX_MODULUS_DIGITS ((FP_SIZE - 1) / 2)

/* Every other TomsFastMath code, including FP_VAL, is reported as CRYPT_INVALID_ARG. */
static int from_fp(int result)
{
    switch (result) {
    case FP_OKAY: return CRYPT_OK;
    case FP_MEM: return CRYPT_MEM;
    default: return CRYPT_INVALID_ARG;
    }
}

static int max_int(int a, int b) { return a > b ? a : b; }

/* For example, FP_SIZE 9 would give (9 - 1) / 2 = 4 digits, times DIGIT_BIT bits. */
int tfm_desc_max_modulus_bits(void) { return MAX_MODULUS_DIGITS * DIGIT_BIT; }

/* calloc yields an all-zero fp_int, the same state fp_init produces: zero with a positive sign. */
static int init(void** a)
{
    if (a == NULL)
        return CRYPT_INVALID_ARG;
    *a = calloc(1, sizeof(fp_int));
    return *a == NULL ? CRYPT_MEM : CRYPT_OK;
}

/* Accepts null, so a failed init can still be released. */
static void deinit(void* a)
{
    if (a == NULL)
        return;
    /* Numbers hold key material. */
    zeromem(a, sizeof(fp_int));
    free(a);
}

static int copy(void* src, void* dst)
{
    fp_copy(NUM(src), NUM(dst));
    return CRYPT_OK;
}

static int init_copy(void** dst, void* src)
{
    int err = init(dst);
    if (err != CRYPT_OK)
        return err;
    return copy(src, *dst);
}

static int neg(void* src, void* dst)
{
    fp_neg(NUM(src), NUM(dst));
    return CRYPT_OK;
}

static int set_int(void* a, ltc_mp_digit n)
{
    fp_set(NUM(a), (fp_digit)n);
    return CRYPT_OK;
}

/* Only the lowest digit; higher digits and the sign are dropped, and zero gives 0. */
static unsigned long get_int(void* a)
{
    return NUM(a)->used > 0 ? (unsigned long)NUM(a)->dp[0] : 0UL;
}

/* Digits past the used ones, or a negative index, read as 0 instead of stale array contents. */
static ltc_mp_digit get_digit(void* a, int n)
{
    return (n < 0 || n >= NUM(a)->used) ? 0 : (ltc_mp_digit)NUM(a)->dp[n];
}

static int get_digit_count(void* a) { return NUM(a)->used; }

/* Anything that is neither FP_LT nor FP_GT is taken as equal. */
static int to_ltc_order(int fp_order)
{
    if (fp_order == FP_LT)
        return LTC_MP_LT;
    return fp_order == FP_GT ? LTC_MP_GT : LTC_MP_EQ;
}

static int compare(void* a, void* b) { return to_ltc_order(fp_cmp(NUM(a), NUM(b))); }

static int compare_d(void* a, ltc_mp_digit n) { return to_ltc_order(fp_cmp_d(NUM(a), (fp_digit)n)); }

static int count_bits(void* a) { return fp_count_bits(NUM(a)); }

static int count_lsb_bits(void* a) { return fp_cnt_lsb(NUM(a)); }

/* A power 2^n needs bit n, so n = MAX_DIGITS * DIGIT_BIT would need one digit more than the
   capacity. */
static int twoexpt(void* a, int n)
{
    if (n < 0)
        return CRYPT_INVALID_ARG;
    if (n >= MAX_DIGITS * DIGIT_BIT)
        return CRYPT_OVERFLOW;
    fp_2expt(NUM(a), n);
    return CRYPT_OK;
}

/* Smallest bits with 2^bits >= radix: radix 16 gives 4, radix 10 also 4, radix 64 gives 6, an
   upper bound on what each symbol adds. */
static int bits_per_symbol(int radix)
{
    int bits = 0;
    while ((1 << bits) < radix)
        ++bits;
    return bits;
}

/* Example: 256 hex symbols estimate 1024 bits, refused when above (MAX_DIGITS - 1) * DIGIT_BIT,
   which keeps one digit of headroom; the double arithmetic cannot overflow for a long string. */
static int read_radix(void* a, const char* str, int radix)
{
    if (str == NULL || radix < 2 || radix > 64)
        return CRYPT_INVALID_ARG;
    /* The parser multiplies up digit by digit and would wrap around on a long string. */
    if ((double)strlen(str) * bits_per_symbol(radix) > (double)((MAX_DIGITS - 1) * DIGIT_BIT))
        return CRYPT_OVERFLOW;
    return from_fp(fp_read_radix(NUM(a), str, radix));
}

/* The same radix range as reading. */
static int write_radix(void* a, char* str, int radix)
{
    if (str == NULL || radix < 2 || radix > 64)
        return CRYPT_INVALID_ARG;
    return from_fp(fp_toradix(NUM(a), str, radix));
}

static unsigned long unsigned_size(void* a) { return (unsigned long)fp_unsigned_bin_size(NUM(a)); }

static int unsigned_write(void* src, unsigned char* dst)
{
    fp_to_unsigned_bin(NUM(src), dst);
    return CRYPT_OK;
}

/* Example: the bytes 00 00 05 become the single byte 05 before the size test, so padded encodings
   of small numbers still fit. */
static int unsigned_read(void* dst, unsigned char* src, unsigned long len)
{
    /* Leading zero bytes are harmless; TomsFastMath would drop leading bytes beyond its capacity. */
    while (len > 0 && *src == 0) {
        ++src;
        --len;
    }
    /* Capacity in bytes: MAX_DIGITS digits of sizeof(fp_digit) bytes each. */
    if (len > (unsigned long)(MAX_DIGITS * sizeof(fp_digit)))
        return CRYPT_OVERFLOW;
    fp_read_unsigned_bin(NUM(dst), src, (int)len);
    return CRYPT_OK;
}

/* A sum is at most one digit longer than its longer operand. */
static int add(void* a, void* b, void* c)
{
    if (max_int(NUM(a)->used, NUM(b)->used) + 1 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_add(NUM(a), NUM(b), NUM(c));
    return CRYPT_OK;
}

static int addi(void* a, ltc_mp_digit b, void* c)
{
    if (NUM(a)->used + 1 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_add_d(NUM(a), (fp_digit)b, NUM(c));
    return CRYPT_OK;
}

/* With opposite signs a subtraction adds magnitudes, so it gets the same one-digit margin as add. */
static int sub(void* a, void* b, void* c)
{
    if (max_int(NUM(a)->used, NUM(b)->used) + 1 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_sub(NUM(a), NUM(b), NUM(c));
    return CRYPT_OK;
}

static int subi(void* a, ltc_mp_digit b, void* c)
{
    if (NUM(a)->used + 1 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_sub_d(NUM(a), (fp_digit)b, NUM(c));
    return CRYPT_OK;
}

/* A product has at most used(a) + used(b) digits. */
static int mul(void* a, void* b, void* c)
{
    if (NUM(a)->used + NUM(b)->used > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_mul(NUM(a), NUM(b), NUM(c));
    return CRYPT_OK;
}

static int muli(void* a, ltc_mp_digit b, void* c)
{
    if (NUM(a)->used + 1 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_mul_d(NUM(a), (fp_digit)b, NUM(c));
    return CRYPT_OK;
}

/* A square has at most twice the digits of its operand. */
static int sqr(void* a, void* b)
{
    if (2 * NUM(a)->used > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_sqr(NUM(a), NUM(b));
    return CRYPT_OK;
}

/* Quotient and remainder go through temporaries, so either may be omitted or alias an input. */
static int mpdiv(void* a, void* b, void* c, void* d)
{
    fp_int q, r;
    int err;
    /* Division by zero is refused before TomsFastMath sees it. */
    if (fp_iszero(NUM(b)))
        return CRYPT_INVALID_ARG;
    /* Normalisation shifts the dividend by up to one digit and the quotient needs two more. */
    if (NUM(a)->used + 2 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_init(&q);
    fp_init(&r);
    /* On failure neither c nor d is written. */
    err = from_fp(fp_div(NUM(a), NUM(b), &q, &r));
    if (err == CRYPT_OK) {
        if (c != NULL)
            fp_copy(&q, NUM(c));
        if (d != NULL)
            fp_copy(&r, NUM(d));
    }
    return err;
}

static int div_2(void* a, void* b)
{
    fp_div_2(NUM(a), NUM(b));
    return CRYPT_OK;
}

/* Zero divisor and a missing result pointer are refused; c is written only on success. */
static int modi(void* a, ltc_mp_digit b, ltc_mp_digit* c)
{
    fp_digit rest = 0;
    int err;
    if (b == 0 || c == NULL)
        return CRYPT_INVALID_ARG;
    err = from_fp(fp_mod_d(NUM(a), (fp_digit)b, &rest));
    if (err == CRYPT_OK)
        *c = (ltc_mp_digit)rest;
    return err;
}

/* TomsFastMath's gcd never ends when an operand is negative; both results are defined by magnitudes. */
static int gcd(void* a, void* b, void* c)
{
    fp_int x, y;
    fp_abs(NUM(a), &x);
    fp_abs(NUM(b), &y);
    /* Both inputs are magnitudes, so c is the non-negative gcd. */
    fp_gcd(&x, &y, NUM(c));
    return CRYPT_OK;
}

static int lcm(void* a, void* b, void* c)
{
    fp_int x, y;
    if (NUM(a)->used + NUM(b)->used > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_abs(NUM(a), &x);
    fp_abs(NUM(b), &y);
    fp_lcm(&x, &y, NUM(c));
    return CRYPT_OK;
}

/* Only positive moduli pass; every modular entry refuses zero and negative ones. */
static int is_valid_modulus(void* m) { return fp_cmp_d(NUM(m), 0) == FP_GT; }

/* Reduction divides by c, so it needs the same two spare digits as mpdiv. */
static int mulmod(void* a, void* b, void* c, void* d)
{
    if (!is_valid_modulus(c))
        return CRYPT_INVALID_ARG;
    if (NUM(a)->used + NUM(b)->used > MAX_DIGITS || NUM(c)->used + 2 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    return from_fp(fp_mulmod(NUM(a), NUM(b), NUM(c), NUM(d)));
}

static int sqrmod(void* a, void* b, void* c)
{
    if (!is_valid_modulus(b))
        return CRYPT_INVALID_ARG;
    if (2 * NUM(a)->used > MAX_DIGITS || NUM(b)->used + 2 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    return from_fp(fp_sqrmod(NUM(a), NUM(b), NUM(c)));
}

/* Three digits of margin: one for the sum and two for the reduction's division. */
static int addmod(void* a, void* b, void* c, void* d)
{
    if (!is_valid_modulus(c))
        return CRYPT_INVALID_ARG;
    if (max_int(NUM(a)->used, NUM(b)->used) + 3 > MAX_DIGITS || NUM(c)->used + 2 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    return from_fp(fp_addmod(NUM(a), NUM(b), NUM(c), NUM(d)));
}

static int submod(void* a, void* b, void* c, void* d)
{
    if (!is_valid_modulus(c))
        return CRYPT_INVALID_ARG;
    if (max_int(NUM(a)->used, NUM(b)->used) + 3 > MAX_DIGITS || NUM(c)->used + 2 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    return from_fp(fp_submod(NUM(a), NUM(b), NUM(c), NUM(d)));
}

/* Example: a = -3, b = 7: the remainder -3 is lifted to 4, and 4 * 2 = 8 = 1 (mod 7), so c becomes
   2. When the final check fails, for instance when base and b share a factor, CRYPT_INVALID_ARG is
   returned and c is left alone. */
static int invmod(void* a, void* b, void* c)
{
    fp_int base, result;
    int err;
    if (!is_valid_modulus(b))
        return CRYPT_INVALID_ARG;
    if (NUM(b)->used + 2 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    /* Reduce first so that negative and oversized inputs take the same path as residues. */
    fp_init(&base);
    err = mpdiv(a, b, NULL, &base);
    if (err != CRYPT_OK)
        return err;
    if (base.sign == FP_NEG)
        fp_add(&base, NUM(b), &base);
    if (fp_cmp_d(NUM(b), 1) == FP_EQ) {
        fp_zero(NUM(c)); /* modulo 1 every number is its own inverse, 0 */
        return CRYPT_OK;
    }
    /* fp_invmod never returns for 0 and an odd modulus. */
    if (fp_iszero(&base))
        return CRYPT_INVALID_ARG;
    fp_init(&result);
    err = from_fp(fp_invmod(&base, NUM(b), &result));
    if (err == CRYPT_OK) {
        /* Its result is not always reduced; and trust it only when base * result == 1 (mod b). */
        fp_int check;
        fp_mod(&result, NUM(b), &result);
        fp_init(&check);
        fp_mulmod(&base, &result, NUM(b), &check);
        if (fp_cmp_d(&check, 1) != FP_EQ)
            err = CRYPT_INVALID_ARG;
        else
            fp_copy(&result, NUM(c));
    }
    return err;
}

/* rho lives on the heap so it can pass through LibTomCrypt's opaque pointer; on failure it is
   freed and *b set to null, so nothing is left to release. */
static int montgomery_setup(void* a, void** b)
{
    fp_digit* rho;
    int err;
    if (b == NULL)
        return CRYPT_INVALID_ARG;
    rho = calloc(1, sizeof(fp_digit));
    if (rho == NULL)
        return CRYPT_MEM;
    err = from_fp(fp_montgomery_setup(NUM(a), rho));
    if (err != CRYPT_OK) {
        free(rho);
        *b = NULL;
        return err;
    }
    *b = rho;
    return CRYPT_OK;
}

static int montgomery_normalization(void* a, void* b)
{
    if (NUM(b)->used + 2 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_montgomery_calc_normalization(NUM(a), NUM(b));
    return CRYPT_OK;
}

/* a holds the double-width product, hence 2 * used(b) + 1 digits; c is the rho from
   montgomery_setup. */
static int montgomery_reduce(void* a, void* b, void* c)
{
    if (2 * NUM(b)->used + 1 > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    fp_montgomery_reduce(NUM(a), NUM(b), *(fp_digit*)c);
    return CRYPT_OK;
}

static void montgomery_deinit(void* a) { free(a); }

/* Square and multiply for the even moduli that Montgomery reduction cannot serve. */
static void exptmod_plain(fp_int* base, fp_int* exponent, fp_int* modulus, fp_int* result)
{
    int bit;
    fp_set(result, 1);
    /* Left to right over the exponent's bits. Example: exponent 5 = 101b gives 1 -> base -> base^2
       -> base^4 * base = base^5. Exponent 0 skips the loop and leaves 1. */
    for (bit = fp_count_bits(exponent) - 1; bit >= 0; --bit) {
        fp_sqrmod(result, modulus, result);
        if ((exponent->dp[bit / DIGIT_BIT] >> (bit % DIGIT_BIT)) & 1)
            fp_mulmod(result, base, modulus, result);
    }
}

/* Order: validate the modulus, bound it by MAX_MODULUS_DIGITS, answer 0 for modulus 1, reduce the
   base into [0, c), invert it for a negative exponent, then use Montgomery (fp_exptmod) for odd
   moduli and exptmod_plain for even ones. Example: 3^-1 mod 7 inverts 3 to 5 and raises it to 1,
   giving 5. */
static int exptmod(void* a, void* b, void* c, void* d)
{
    fp_int base, exponent, result;
    int err;
    if (!is_valid_modulus(c))
        return CRYPT_INVALID_ARG;
    if (NUM(c)->used > MAX_MODULUS_DIGITS)
        return CRYPT_OVERFLOW;
    if (fp_cmp_d(NUM(c), 1) == FP_EQ) {
        fp_zero(NUM(d));
        return CRYPT_OK;
    }
    fp_init(&base);
    err = mpdiv(a, c, NULL, &base);
    if (err != CRYPT_OK)
        return err;
    if (base.sign == FP_NEG)
        fp_add(&base, NUM(c), &base);
    /* The magnitude is taken before the base is inverted, so only the sign moves into the base. */
    fp_abs(NUM(b), &exponent);
    if (NUM(b)->sign == FP_NEG) {
        /* A negative power is the power of the inverse. */
        err = invmod(&base, c, &base);
        if (err != CRYPT_OK)
            return err;
    }
    fp_init(&result);
    if (fp_isodd(NUM(c))) {
        err = from_fp(fp_exptmod(&base, &exponent, NUM(c), &result));
        if (err != CRYPT_OK)
            return err;
    } else {
        exptmod_plain(&base, &exponent, NUM(c), &result);
    }
    fp_copy(&result, NUM(d));
    return CRYPT_OK;
}

/* Trial division up to the square root: 91 fails at 7, 97 passes. */
static int is_small_prime(fp_digit n)
{
    fp_digit divisor;
    if (n < 2)
        return 0;
    for (divisor = 2; divisor * divisor <= n; ++divisor)
        if (n % divisor == 0)
            return 0;
    return 1;
}

/* Largest trial divisor before the Miller-Rabin rounds; weeds out most random candidates cheaply. */
#define TRIAL_DIVISION_LIMIT 1619

/* Even numbers, and any odd number with a divisor from 3 to 1619, are reported as having a small
   factor. */
static int has_small_factor(fp_int* n)
{
    fp_digit divisor, rest;
    if (fp_iseven(n))
        return 1;
    for (divisor = 3; divisor <= TRIAL_DIVISION_LIMIT; divisor += 2) {
        fp_mod_d(n, divisor, &rest);
        if (rest == 0)
            return 1;
    }
    return 0;
}

/* One Miller-Rabin round of the odd number n (> 3) to the given base (2 <= base <= n - 2). */
static int passes_miller_rabin(fp_int* n, fp_int* base, int* passes)
{
    fp_int n1, r, y, unused;
    int s, j;
    fp_init(&n1);
    /* Writes n - 1 as 2^s * r with r odd. Example: n = 13: 12 = 2^2 * 3, so s = 2 and r = 3; base
       2 gives 8, one squaring gives 64 = 12 = n - 1, so the round passes. */
    fp_sub_d(n, 1, &n1);
    s = fp_cnt_lsb(&n1);
    fp_init(&r);
    fp_init(&unused);
    fp_div_2d(&n1, s, &r, &unused);
    fp_init(&y);
    if (fp_exptmod(base, &r, n, &y) != FP_OKAY)
        return CRYPT_ERROR;
    *passes = 1;
    if (fp_cmp_d(&y, 1) == FP_EQ || fp_cmp(&y, &n1) == FP_EQ)
        return CRYPT_OK;
    /* At most s - 1 squarings; reaching 1 without first meeting n - 1 proves n composite. */
    for (j = 1; j < s; ++j) {
        fp_sqrmod(&y, n, &y);
        if (fp_cmp(&y, &n1) == FP_EQ)
            return CRYPT_OK;
        if (fp_cmp_d(&y, 1) == FP_EQ)
            break;
    }
    *passes = 0;
    return CRYPT_OK;
}

/* A base drawn uniformly enough from [2, n - 2]. */
static int random_base(fp_int* n, fp_int* base)
{
    /* Draws eight bytes more than n has, so reducing modulo n - 3 biases little; the remainder in
       [0, n - 4] plus 2 lands in [2, n - 2]. A draw too big for the buffer is refused. */
    unsigned char bytes[MAX_DIGITS * sizeof(fp_digit)];
    const int count = fp_unsigned_bin_size(n) + 8;
    fp_int span, drawn, unused;
    if (count > (int)sizeof(bytes) || rng_get_bytes(bytes, (unsigned long)count, NULL) != (unsigned long)count)
        return CRYPT_ERROR_READPRNG;
    fp_init(&drawn);
    fp_read_unsigned_bin(&drawn, bytes, count);
    fp_init(&span);
    fp_sub_d(n, 3, &span);
    fp_init(&unused);
    fp_div(&drawn, &span, &unused, base);
    fp_add_d(base, 2, base);
    return CRYPT_OK;
}

/*
 * Debian's TomsFastMath exports only fp_isprime (a fixed eight rounds), so the requested number
 * of rounds is run here: base 2, then random bases, after trial division.
 */
static int isprime(void* a, int b, int* c)
{
    /* b 0 asks for LibTomCrypt's default round count. Negative numbers and those below 2 are not
       prime; numbers of at most 32 bits are settled exactly by trial division; larger ones must
       fit exponentiation's bound. */
    fp_int base;
    int round, passes = 1, err = CRYPT_OK;
    if (c == NULL || b < 0)
        return CRYPT_INVALID_ARG;
    if (b == 0)
        b = LTC_MILLER_RABIN_REPS;
    *c = LTC_MP_NO;
    if (NUM(a)->sign == FP_NEG || fp_cmp_d(NUM(a), 2) == FP_LT)
        return CRYPT_OK;
    if (NUM(a)->used > MAX_MODULUS_DIGITS)
        return CRYPT_OVERFLOW;
    if (fp_count_bits(NUM(a)) <= 32) {
        *c = is_small_prime(NUM(a)->dp[0]) ? LTC_MP_YES : LTC_MP_NO;
        return CRYPT_OK;
    }
    if (has_small_factor(NUM(a)))
        return CRYPT_OK;
    fp_init(&base);
    fp_set(&base, 2);
    /* Round 0 uses base 2, later rounds random bases; the loop ends at the first round that fails. */
    for (round = 0; round < b && passes; ++round) {
        if (round > 0 && (err = random_base(NUM(a), &base)) != CRYPT_OK)
            return err;
        if ((err = passes_miller_rabin(NUM(a), &base, &passes)) != CRYPT_OK)
            return err;
    }
    *c = passes ? LTC_MP_YES : LTC_MP_NO;
    return CRYPT_OK;
}

/* Negative sizes are refused and 0 gives zero; otherwise size digits of random bytes are read as
   one big-endian number. */
static int rand_digits(void* a, int size)
{
    unsigned char bytes[MAX_DIGITS * sizeof(fp_digit)];
    const unsigned long count = (unsigned long)size * sizeof(fp_digit);
    if (size < 0)
        return CRYPT_INVALID_ARG;
    if (size > MAX_DIGITS)
        return CRYPT_OVERFLOW;
    if (size == 0) {
        fp_zero(NUM(a));
        return CRYPT_OK;
    }
    /* Exactly size digits: the top one must not be zero. */
    do {
        /* Redraws until the first byte is non-zero, which makes the top digit non-zero and the
           result exactly size digits long. */
        if (rng_get_bytes(bytes, count, NULL) != count)
            return CRYPT_ERROR_READPRNG;
    } while (bytes[0] == 0);
    fp_read_unsigned_bin(NUM(a), bytes, (int)count);
    zeromem(bytes, sizeof(bytes));
    return CRYPT_OK;
}

/* rsa_keygen and rsa_me point at LibTomCrypt's own RSA routines, which then call back into the
   entries above. */
const ltc_math_descriptor tfm_desc = {
    .name = "TomsFastMath",
    .bits_per_digit = DIGIT_BIT,
    .init = init,
    .init_copy = init_copy,
    .deinit = deinit,
    .neg = neg,
    .copy = copy,
    .set_int = set_int,
    .get_int = get_int,
    .get_digit = get_digit,
    .get_digit_count = get_digit_count,
    .compare = compare,
    .compare_d = compare_d,
    .count_bits = count_bits,
    .count_lsb_bits = count_lsb_bits,
    .twoexpt = twoexpt,
    .read_radix = read_radix,
    .write_radix = write_radix,
    .unsigned_size = unsigned_size,
    .unsigned_write = unsigned_write,
    .unsigned_read = unsigned_read,
    .add = add,
    .addi = addi,
    .sub = sub,
    .subi = subi,
    .mul = mul,
    .muli = muli,
    .sqr = sqr,
    .mpdiv = mpdiv,
    .div_2 = div_2,
    .modi = modi,
    .gcd = gcd,
    .lcm = lcm,
    .mulmod = mulmod,
    .sqrmod = sqrmod,
    .invmod = invmod,
    .montgomery_setup = montgomery_setup,
    .montgomery_normalization = montgomery_normalization,
    .montgomery_reduce = montgomery_reduce,
    .montgomery_deinit = montgomery_deinit,
    .exptmod = exptmod,
    .isprime = isprime,
    /* No elliptic-curve arithmetic: this product uses RSA only. */
    .ecc_ptmul = NULL,
    .ecc_ptadd = NULL,
    .ecc_ptdbl = NULL,
    .ecc_map = NULL,
    .ecc_mul2add = NULL,
    .rsa_keygen = rsa_make_key,
    .rsa_me = rsa_exptmod,
    .addmod = addmod,
    .submod = submod,
    .rand = rand_digits,
};
