// Differential test of our TomsFastMath descriptor against LibTomCrypt's own LibTomMath descriptor:
// every operation that RSA reaches gives the same result through both, on fixed vectors and on
// a few hundred random operands per operation; keys and signatures cross between the providers.

#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <functional>
#include <vector>

#include "crypto/rsautils.h"
#include "crypto/tfm_desc.h"

namespace {

// The descriptor under test; reference() below returns the LibTomMath one, and every comparison
// runs one Operation through both and compares the resulting text.
const ltc_math_descriptor& ours() { return tfm_desc; }
const ltc_math_descriptor& reference() { return ltm_desc; }

// Rounds per random test; randomOperands also requires fewer than half of them, 150, to end in a
// refusal.
constexpr int RANDOM_ROUNDS = 300;

// A number of one provider, freed by that provider.
class Num
{
public:
    // Allocates through the given provider; if init fails, value stays null, so ok() is false and
    // the destructor skips deinit.
    explicit Num(const ltc_math_descriptor& desc)
        : desc(desc)
    {
        if (desc.init(&value) != CRYPT_OK)
            value = nullptr;
    }
    // Delegates allocation, then parses the text in radix 16, where a leading '-' gives a negative
    // number; valid is false if allocation or parsing failed, but the number is still used by the
    // operation wrappers.
    Num(const ltc_math_descriptor& desc, const QString& hex)
        : Num(desc)
    {
        valid = value && desc.read_radix(value, hex.toLatin1().constData(), 16) == CRYPT_OK;
    }
    // Frees with the same descriptor that allocated, so a Num must not outlive the descriptor it
    // references.
    ~Num()
    {
        if (value)
            desc.deinit(value);
    }
    // A copy would share the handle and free it twice.
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;

    // The raw handle passed to descriptor calls; it stays owned by this Num.
    void* get() const { return value; }
    bool ok() const { return value && valid; }

    QString text(int radix = 16) const
    {
        // count_bits + 8 leaves room for the longest output, radix 2, which needs one character
        // per bit plus sign and terminator: -5 is "-101", five bytes of the eleven.
        std::vector<char> buffer(desc.count_bits(value) + 8, '\0');
        // Any failure gives a fixed text that cannot match a hex result, so a write failure shows
        // up as a mismatch.
        if (desc.write_radix(value, buffer.data(), radix) != CRYPT_OK)
            return QStringLiteral("write_radix failed");
        return QString::fromLatin1(buffer.data());
    }

private:
    // valid defaults to true, so a Num made without text counts as ok once allocated.
    const ltc_math_descriptor& desc;
    void* value = nullptr;
    bool valid = true;
};

// An operation run through one provider on operands given in hexadecimal; the result is text,
// "error" when the provider refuses the operands.
using Operation = std::function<QString(const ltc_math_descriptor&, const QStringList&)>;

// Every non-OK code becomes "error", so the providers only have to agree on refusing, not on which
// code they return.
QString orError(int err, const QString& result) { return err == CRYPT_OK ? result : QStringLiteral("error"); }

// op points to a function-pointer member of the descriptor, so one wrapper serves add, sub, mul,
// gcd and lcm under either provider; c.text() is evaluated even when err is set, and then dropped.
Operation binary(int (*ltc_math_descriptor::*op)(void*, void*, void*))
{
    return [op](const ltc_math_descriptor& d, const QStringList& args) {
        Num a(d, args[0]), b(d, args[1]), c(d);
        const int err = (d.*op)(a.get(), b.get(), c.get());
        return orError(err, c.text());
    };
}

// Operands are value, second value and modulus; used for mulmod, addmod, submod and exptmod.
Operation ternary(int (*ltc_math_descriptor::*op)(void*, void*, void*, void*))
{
    return [op](const ltc_math_descriptor& d, const QStringList& args) {
        Num a(d, args[0]), b(d, args[1]), m(d, args[2]), r(d);
        const int err = (d.*op)(a.get(), b.get(), m.get(), r.get());
        return orError(err, r.text());
    };
}

// One operand and a fresh result, for sqr and div_2.
Operation unary(int (*ltc_math_descriptor::*op)(void*, void*))
{
    return [op](const ltc_math_descriptor& d, const QStringList& args) {
        Num a(d, args[0]), b(d);
        const int err = (d.*op)(a.get(), b.get());
        return orError(err, b.text());
    };
}

// The second argument is a hex constant passed by value as a digit, not as a number, so full
// 64-bit constants reach the provider unchanged.
Operation withDigit(int (*ltc_math_descriptor::*op)(void*, ltc_mp_digit, void*))
{
    return [op](const ltc_math_descriptor& d, const QStringList& args) {
        Num a(d, args[0]), c(d);
        const int err = (d.*op)(a.get(), args[1].toULongLong(nullptr, 16), c.get());
        return orError(err, c.text());
    };
}

// Quotient and remainder in one text: 0x64 / 7 gives "E rem 2", and -0x64 / 7 gives "-E rem -2".
QString mpdivBoth(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]), b(d, args[1]), q(d), r(d);
    const int err = d.mpdiv(a.get(), b.get(), q.get(), r.get());
    return orError(err, q.text() + " rem " + r.text());
}

// Passes a null remainder, so each provider must accept a missing output; the next wrapper does
// the same for the quotient, which the Montgomery test also relies on.
QString mpdivQuotientOnly(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]), b(d, args[1]), q(d);
    const int err = d.mpdiv(a.get(), b.get(), q.get(), nullptr);
    return orError(err, q.text());
}

QString mpdivRemainderOnly(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]), b(d, args[1]), r(d);
    const int err = d.mpdiv(a.get(), b.get(), nullptr, r.get());
    return orError(err, r.text());
}

QString sqrmod(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]), m(d, args[1]), r(d);
    const int err = d.sqrmod(a.get(), m.get(), r.get());
    return orError(err, r.text());
}

QString invmod(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]), m(d, args[1]), r(d);
    const int err = d.invmod(a.get(), m.get(), r.get());
    return orError(err, r.text());
}

// The remainder is a digit, printed in uppercase hex to match text(): 2^64 mod 7 gives "2" because
// 2^63 = 8^21 is 1 mod 7.
QString modi(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]);
    ltc_mp_digit rest = 0;
    const int err = d.modi(a.get(), args[1].toULongLong(nullptr, 16), &rest);
    return orError(err, QString::number(rest, 16).toUpper());
}

// The raw comparison result as a number; the fixed vectors expect -1, 0 and 1.
QString compare(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]), b(d, args[1]);
    return QString::number(d.compare(a.get(), b.get()));
}

QString compareDigit(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]);
    return QString::number(d.compare_d(a.get(), args[1].toULongLong(nullptr, 16)));
}

// Everything that does not depend on the digit size, read off one number.
QString properties(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]);
    // One extra byte filled with 0xEE, so any write past unsigned_size shows up in the hex: 0x1234
    // prints "1234ee".
    std::vector<unsigned char> bytes(d.unsigned_size(a.get()) + 1, 0xEE);
    d.unsigned_write(a.get(), bytes.data());
    return QStringLiteral("bits %1 lsb %2 size %3 bytes %4 dec %5 oct %6 bin %7 zero %8")
        .arg(d.count_bits(a.get()))
        .arg(d.count_lsb_bits(a.get()))
        .arg(d.unsigned_size(a.get()))
        .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())).toHex()))
        .arg(a.text(10), a.text(8), a.text(2))
        .arg(d.compare_d(a.get(), 0));
}

// The digits, whatever their size, must add up to the magnitude.
QString fromDigits(const ltc_math_descriptor& d, const QStringList& args)
{
    // Rebuilds the magnitude from the top digit down as sum = sum * 2^bits_per_digit + digit; with
    // 64-bit digits, 0x10000000000000001 has digits 1 and 1, giving 1 and then 2^64 + 1. A
    // negative input therefore yields its positive form.
    Num a(d, args[0]), sum(d), shifted(d);
    for (int i = d.get_digit_count(a.get()) - 1; i >= 0; --i) {
        // Read as text: LibTomMath's set_int keeps only 32 bits.
        Num digit(d, QString::number(d.get_digit(a.get(), i), 16));
        // Recomputes 2^bits_per_digit each round and multiplies in place, with the output also an
        // input.
        if (d.twoexpt(shifted.get(), d.bits_per_digit) != CRYPT_OK || d.mul(sum.get(), shifted.get(), sum.get()) != CRYPT_OK
            || d.add(sum.get(), digit.get(), sum.get()) != CRYPT_OK)
            return QStringLiteral("error");
    }
    // Also reports the digit at the index equal to the digit count, so both providers must agree
    // on what get_digit returns there.
    return sum.text() + " beyond " + QString::number(d.get_digit(a.get(), d.get_digit_count(a.get())));
}

// get_int is masked to its low 32 bits before printing, so both providers print the same value:
// FFFFFFFFFFFFFFFF on ours gives "FFFFFFFFFFFFFFFF get ffffffff".
QString setAndGet(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d);
    const ltc_mp_digit n = args[0].toULongLong(nullptr, 16);
    d.set_int(a.get(), n);
    return a.text() + " get " + QString::number(d.get_int(a.get()) & 0xFFFFFFFFUL, 16);
}

// Exercises copy into an existing number, init_copy into a new one and neg, then changes the
// source; for 5 the result stays "5 5 -5".
QString copies(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]), b(d), n(d);
    void* c = nullptr;
    if (d.copy(a.get(), b.get()) != CRYPT_OK || d.init_copy(&c, a.get()) != CRYPT_OK || d.neg(a.get(), n.get()) != CRYPT_OK)
        return QStringLiteral("error");
    // c is a bare handle outside Num, so its text is captured before it is freed by hand.
    std::vector<char> buffer(d.count_bits(c) + 8, '\0');
    d.write_radix(c, buffer.data(), 16);
    d.deinit(c);
    // The copy must be independent of its source.
    d.addi(a.get(), 1, a.get());
    return b.text() + " " + QString::fromLatin1(buffer.data()) + " " + n.text();
}

// The exponent is given in hex: "40" gives 2^64, "10000000000000000".
QString twoexpt(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d);
    const int err = d.twoexpt(a.get(), args[0].toInt(nullptr, 16));
    return orError(err, a.text());
}

// The radix is args[1], in decimal; the result is always written back in hex, so inputs in
// different radices can be compared.
QString readRadix(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d);
    const int err = d.read_radix(a.get(), args[0].toLatin1().constData(), args[1].toInt());
    return orError(err, a.text());
}

// args[1] is the round count, in decimal; result starts at -1, so an unset output reads as
// composite.
QString isprime(const ltc_math_descriptor& d, const QStringList& args)
{
    Num a(d, args[0]);
    int result = -1;
    const int err = d.isprime(a.get(), args[1].toInt(), &result);
    return orError(err, result == LTC_MP_YES ? QStringLiteral("prime") : QStringLiteral("composite"));
}

// name serves as the dispatch key, the data row name and, hashed, the random seed.
struct OperationInfo
{
    const char* name;
    Operation run;
};

// A function-local static is built once, so the references that operation() returns stay valid for
// the whole run.
const std::vector<OperationInfo>& operations()
{
    static const std::vector<OperationInfo> all = {
        {"add", binary(&ltc_math_descriptor::add)},
        {"sub", binary(&ltc_math_descriptor::sub)},
        {"mul", binary(&ltc_math_descriptor::mul)},
        {"gcd", binary(&ltc_math_descriptor::gcd)},
        {"lcm", binary(&ltc_math_descriptor::lcm)},
        {"mpdiv", mpdivBoth},
        {"mpdiv quotient", mpdivQuotientOnly},
        {"mpdiv remainder", mpdivRemainderOnly},
        {"mulmod", ternary(&ltc_math_descriptor::mulmod)},
        {"addmod", ternary(&ltc_math_descriptor::addmod)},
        {"submod", ternary(&ltc_math_descriptor::submod)},
        {"exptmod", ternary(&ltc_math_descriptor::exptmod)},
        {"sqrmod", sqrmod},
        {"invmod", invmod},
        {"sqr", unary(&ltc_math_descriptor::sqr)},
        {"div_2", unary(&ltc_math_descriptor::div_2)},
        {"addi", withDigit(&ltc_math_descriptor::addi)},
        {"subi", withDigit(&ltc_math_descriptor::subi)},
        {"muli", withDigit(&ltc_math_descriptor::muli)},
        {"modi", modi},
        {"compare", compare},
        {"compare_d", compareDigit},
        {"properties", properties},
        {"digits", fromDigits},
        {"set_int", setAndGet},
        {"copy", copies},
        {"twoexpt", twoexpt},
        {"read_radix", readRadix},
        {"isprime", isprime},
    };
    return all;
}

// Linear lookup by name; an unknown name ends the run through qFatal rather than comparing
// nothing.
const Operation& operation(const QString& name)
{
    for (const OperationInfo& info : operations())
        if (name == QLatin1String(info.name))
            return info.run;
    qFatal("unknown operation %s", qPrintable(name));
}

// Random operands. Sizes stay within what RSA up to 4096 bits needs, so that both providers
// can represent every result.
class Operands
{
public:
    // A fixed seed replays the same operands on every run.
    explicit Operands(quint32 seed)
        : random(seed)
    {
    }

    // Half the time (6 of 12 cases) it gives a boundary shape: 0, 1, one full digit, one past it,
    // a power of 16 with up to 2*maxBytes-1 zeros, or up to 2*maxBytes F's.
    QString magnitude(int maxBytes)
    {
        switch (random.bounded(12)) {
        case 0: return QStringLiteral("0");
        case 1: return QStringLiteral("1");
        case 2: return QStringLiteral("FFFFFFFFFFFFFFFF");           // one full 64-bit digit
        case 3: return QStringLiteral("10000000000000000");          // just beyond it
        case 4: return QStringLiteral("1") + QString(random.bounded(maxBytes * 2), QLatin1Char('0'));
        case 5: return QString(1 + random.bounded(maxBytes * 2), QLatin1Char('F'));
        default: break;
        }
        // Otherwise 1 to maxBytes random bytes; normalised strips leading zeros, so "00A3" becomes
        // "A3" and "0000" becomes "0".
        const int bytes = 1 + random.bounded(maxBytes);
        QString hex;
        for (int i = 0; i < bytes; ++i)
            hex += QString::asprintf("%02X", random.bounded(256));
        return normalised(hex);
    }

    QString integer(int maxBytes)
    {
        QString m = magnitude(maxBytes);
        // A quarter of the non-zero values are negated; zero never gets a sign, so "-0" is never
        // produced.
        return (m != QLatin1String("0") && random.bounded(4) == 0) ? QLatin1Char('-') + m : m;
    }

    // Draws again until the value is non-zero, so moduli and divisors made here are never zero.
    QString positive(int maxBytes)
    {
        QString m;
        do
            m = magnitude(maxBytes);
        while (m == QLatin1String("0"));
        return m;
    }

    QString oddPositive(int maxBytes)
    {
        QString m = positive(maxBytes);
        // Sets the lowest bit of the last hex digit: "A4" becomes "A5" and "2" becomes "3"; "1"
        // stays "1", which callers replace.
        const int last = m.right(1).toInt(nullptr, 16) | 1;
        m.chop(1);
        return m + QString::number(last, 16).toUpper();
    }

    // LibTomMath digits have 60 bits; LibTomCrypt passes only small constants anyway.
    QString digit() { return QString::number(random.generate64() >> 4, 16).toUpper(); }
    // Values from 1 to 69999; bounded's upper bound is exclusive.
    QString smallDigit() { return QString::number(random.bounded(1, 70000), 16).toUpper(); }
    // Lets callers choose shapes from the same generator, so one seed fixes the whole sequence.
    quint32 bounded(quint32 n) { return random.bounded(n); }

    static QString normalised(QString hex)
    {
        // Keeps at least one character, so an all-zero string becomes "0".
        while (hex.size() > 1 && hex.startsWith(QLatin1Char('0')))
            hex.remove(0, 1);
        return hex;
    }

private:
    QRandomGenerator random;
};

// Shapes operands per operation; the final fallback serves add, sub, mul and gcd.
QStringList randomArguments(const QString& op, Operands& r)
{
    // Signed operands of up to 200 bytes with a positive modulus, so no zero modulus is ever
    // drawn.
    if (op == "mulmod" || op == "addmod" || op == "submod")
        return {r.integer(200), r.integer(200), r.positive(200)};
    if (op == "exptmod") {
        // Mostly odd moduli as in RSA; even ones take the plain square-and-multiply path.
        // Modulus 1 is left to edgeCases: LibTomMath answers 1 for x^0 there.
        QString m = r.bounded(4) == 0 ? r.positive(64) : r.oddPositive(128);
        if (m == QLatin1String("1"))
            m = QStringLiteral("3");
        // One exponent in eight is signed and short, so a negative exponent may need an inverse
        // that does not exist; both must then refuse.
        return {r.integer(160), r.bounded(8) == 0 ? r.integer(16) : r.magnitude(128), m};
    }
    if (op == "sqrmod")
        return {r.integer(200), r.positive(200)};
    if (op == "invmod") {
        // Non-negative only: LibTomMath inverts the magnitude of a negative number, and modulo 1
        // it finds no inverse (ours is checked in edgeCases). LibTomCrypt passes neither.
        const QString m = r.bounded(4) == 0 ? r.positive(200) : r.oddPositive(200);
        // Modulus 1 becomes 2, so no row depends on the inverse modulo 1.
        return {r.magnitude(200), m == QLatin1String("1") ? QStringLiteral("2") : m};
    }
    if (op == "lcm") {
        // lcm(0, 0) is 0; LibTomMath divides by their gcd and fails (see edgeCases).
        QString a = r.integer(256), b = r.integer(256);
        // Replaces b with 1 only when both are zero.
        return {a, a == QLatin1String("0") && b == a ? QStringLiteral("1") : b};
    }
    if (op == "sqr" || op == "div_2" || op == "properties" || op == "digits" || op == "copy")
        return {r.integer(256)};
    // Half the constants are full digits, half small.
    if (op == "addi" || op == "subi" || op == "muli" || op == "compare_d")
        return {r.integer(256), r.bounded(2) ? r.digit() : r.smallDigit()};
    if (op == "modi")
        return {r.integer(256), r.bounded(2) ? r.digit() : r.smallDigit()};
    // LibTomMath keeps only 32 bits of a constant; LibTomCrypt passes small ones.
    if (op == "set_int")
        return {QString::number(r.bounded(0xFFFFFFFFu), 16)};
    // Exponents below 4096, in hex, matching twoexpt's parsing.
    if (op == "twoexpt")
        return {QString::number(r.bounded(4096), 16)};
    // Random rounds use radix 16 only; radixConversionsMatch covers the others.
    if (op == "read_radix")
        return {r.integer(200), QStringLiteral("16")};
    if (op == "mpdiv" || op == "mpdiv quotient" || op == "mpdiv remainder" || op == "compare")
        return {r.integer(400), r.bounded(3) == 0 ? r.integer(400) : r.integer(40)};
    return {r.integer(256), r.integer(256)};
}

// A prime of the given size found with LibTomMath, so that isprime meets primes and not only composites.
QString referencePrime(Operands& r, int bytes)
{
    // Steps from a random odd number by 2 until the reference reports prime with 8 rounds; the
    // loop also stops if isprime fails, returning the last candidate.
    Num candidate(reference(), r.oddPositive(bytes));
    int isPrime = LTC_MP_NO;
    while (reference().isprime(candidate.get(), 8, &isPrime) == CRYPT_OK && isPrime != LTC_MP_YES)
        reference().addi(candidate.get(), 2, candidate.get());
    return candidate.text();
}

} // namespace

class TestTfmDesc : public QObject
{
    Q_OBJECT

private slots:
    void fixedVectors_data();
    void fixedVectors();
    void edgeCases_data();
    void edgeCases();
    void randomOperands_data();
    void randomOperands();
    void isprimeMatchesOnPrimesAndComposites();
    void radixConversionsMatch();
    void randDigitsFillsExactlyTheDigits();
    void montgomeryReductionUndoesNormalisation();
    void oversizedOperandsAreRefused();
    void keysAndSignaturesCrossProviders_data();
    void keysAndSignaturesCrossProviders();
    void cleanup();
};

// QtTest runs this after every test function; keysAndSignaturesCrossProviders switches the global
// ltc_mp, so this puts ours back even when a check there fails midway.
void TestTfmDesc::cleanup()
{
    ltc_mp = tfm_desc;
}

// Operations with results worked out by hand; both providers must give them.
void TestTfmDesc::fixedVectors_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expected");

    auto row = [](const char* name, const char* op, QStringList args, const char* expected) {
        QTest::newRow(name) << QString::fromLatin1(op) << args << QString::fromLatin1(expected);
    };
    row("add carry across digit", "add", {"FFFFFFFFFFFFFFFF", "1"}, "10000000000000000");
    row("add opposite signs", "add", {"-5", "3"}, "-2");
    row("sub to negative", "sub", {"3", "10"}, "-D");
    row("sub borrow", "sub", {"10000000000000000", "1"}, "FFFFFFFFFFFFFFFF");
    // (2^64-1)^2 = 2^128 - 2^65 + 1.
    row("mul 64x64", "mul", {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"}, "FFFFFFFFFFFFFFFE0000000000000001");
    row("mul sign", "mul", {"-3", "7"}, "-15");
    row("mul by zero", "mul", {"123456789ABCDEF", "0"}, "0");
    row("sqr", "sqr", {"10000000000000000"}, "100000000000000000000000000000000");
    // gcd(462, 1071) = 21, or 0x15.
    row("gcd 462 1071", "gcd", {"1CE", "42F"}, "15");
    row("lcm 4 6", "lcm", {"4", "6"}, "C");
    row("mpdiv", "mpdiv", {"64", "7"}, "E rem 2");
    row("mpdiv truncates toward zero", "mpdiv", {"-64", "7"}, "-E rem -2");
    row("mpdiv by zero", "mpdiv", {"64", "0"}, "error");
    // 2^64 is -1 modulo 2^64+1, so 2^128 is 1.
    row("mod 2^128 by 2^64+1", "mpdiv remainder", {"100000000000000000000000000000000", "10000000000000001"}, "1");
    row("div_2", "div_2", {"7"}, "3");
    row("mulmod", "mulmod", {"7", "8", "5"}, "1");
    // -56 mod 5 is 4: the result is non-negative, unlike mpdiv's remainder.
    row("mulmod negative", "mulmod", {"-7", "8", "5"}, "4");
    row("addmod", "addmod", {"4", "4", "7"}, "1");
    row("submod", "submod", {"2", "4", "7"}, "5");
    row("sqrmod", "sqrmod", {"9", "7"}, "4");
    row("invmod 3 mod 11", "invmod", {"3", "B"}, "4");
    // 14 is 3 mod 11, and 3 * 4 = 12 is 1.
    row("invmod larger than modulus", "invmod", {"E", "B"}, "4");
    row("invmod no inverse", "invmod", {"6", "9"}, "error");
    // 3 * 3 = 9 is 1 mod 8, so an even modulus has inverses too.
    row("invmod even modulus", "invmod", {"3", "8"}, "3");
    // 4^13 mod 497 = 445 = 0x1BD.
    row("exptmod 4^13 mod 497", "exptmod", {"4", "D", "1F1"}, "1BD");
    row("exptmod zero exponent", "exptmod", {"5", "0", "7"}, "1");
    // 243 mod 10 = 3.
    row("exptmod even modulus", "exptmod", {"3", "5", "A"}, "3");
    // A negative exponent uses the inverse: 3^-1 mod 11 = 4.
    row("exptmod negative exponent", "exptmod", {"3", "-1", "B"}, "4");
    // 29 is 1 mod 7, and 1 squared is 1.
    row("exptmod base above modulus", "exptmod", {"1D", "2", "7"}, "1");
    // Textbook RSA: n = 61 * 53, e = 17, d = 2753; 65 encrypts to 2790 and back.
    row("rsa textbook encrypt", "exptmod", {"41", "11", "CA1"}, "AE6");
    row("rsa textbook decrypt", "exptmod", {"AE6", "AC1", "CA1"}, "41");
    row("exptmod zero modulus", "exptmod", {"3", "5", "0"}, "error");
    row("addi", "addi", {"FFFFFFFFFFFFFFFF", "1"}, "10000000000000000");
    row("subi below zero", "subi", {"1", "2"}, "-1");
    row("muli", "muli", {"100000000", "100000000"}, "10000000000000000");
    row("modi", "modi", {"10000000000000000", "7"}, "2");
    row("modi by zero", "modi", {"10", "0"}, "error");
    row("compare less", "compare", {"-1", "0"}, "-1");
    row("compare equal", "compare", {"ABC", "ABC"}, "0");
    row("compare_d greater", "compare_d", {"10000000000000000", "FFFFFFFFFFFFFFFF"}, "1");
    row("compare_d negative", "compare_d", {"-1", "1"}, "-1");
    row("twoexpt 64", "twoexpt", {"40"}, "10000000000000000");
    row("set_int small constant", "set_int", {"FFFFFFFF"}, "FFFFFFFF get ffffffff");
    row("gcd negative", "gcd", {"-C", "-12"}, "6");
    // lcm(12, -18) = 36 = 0x24, positive.
    row("lcm negative", "lcm", {"C", "-12"}, "24");
    // 18446744073709551616 is 2^64.
    row("read_radix decimal", "read_radix", {"18446744073709551616", "10"}, "10000000000000000");
    row("read_radix negative", "read_radix", {"-255", "10"}, "-FF");
    row("isprime 2", "isprime", {"2", "8"}, "prime");
    // 0x653 is 1619.
    row("isprime 1619", "isprime", {"653", "8"}, "prime");
    row("isprime 1", "isprime", {"1", "8"}, "composite");
    // 0x231 is 561.
    row("isprime Carmichael 561", "isprime", {"231", "8"}, "composite");
    row("isprime 2^61-1", "isprime", {"1FFFFFFFFFFFFFFF", "8"}, "prime");
    row("isprime 2^127-1", "isprime", {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "0"}, "prime");
    // 3215031751 = 151 * 751 * 28351 passes Miller-Rabin to the bases 2, 3, 5 and 7.
    row("isprime strong pseudoprime", "isprime", {"BFA17DC7", "8"}, "composite");
    row("isprime product of two primes", "isprime", {"FFFFFFFDFFFFFFF80000001", "8"}, "composite");
}

// Ours is checked first; a failing QCOMPARE ends the row, so a reference mismatch is seen only
// once ours passes.
void TestTfmDesc::fixedVectors()
{
    QFETCH(QString, op);
    QFETCH(QStringList, args);
    QFETCH(QString, expected);
    QCOMPARE(operation(op)(ours(), args), expected);
    QCOMPARE(operation(op)(reference(), args), expected);
}

// Where LibTomMath's answer is not the mathematical one, ours must be.
void TestTfmDesc::edgeCases_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expected");
    QTest::newRow("lcm(0, 0)") << "lcm" << QStringList{"0", "0"} << "0";
    // Every residue modulo 1 is 0.
    QTest::newRow("x^0 mod 1") << "exptmod" << QStringList{"5", "0", "1"} << "0";
    QTest::newRow("inverse of 0 mod 7") << "invmod" << QStringList{"0", "7"} << "error";
    QTest::newRow("inverse mod 1") << "invmod" << QStringList{"5", "1"} << "0";
    // -3 is 5 mod 8, and 5 * 5 = 25 is 1.
    QTest::newRow("inverse of a negative number, even modulus") << "invmod" << QStringList{"-3", "8"} << "5";
    // -3 is 8 mod 11, and 8 * 7 = 56 is 1.
    QTest::newRow("inverse of a negative number, odd modulus") << "invmod" << QStringList{"-3", "B"} << "7";
    // Our digits have 64 bits; LibTomMath's have 60.
    QTest::newRow("full 64-bit constant") << "set_int" << QStringList{"FFFFFFFFFFFFFFFF"}
                                          << "FFFFFFFFFFFFFFFF get ffffffff";
    // -1 + (2^64 - 1) = 2^64 - 2.
    QTest::newRow("add a 64-bit digit") << "addi" << QStringList{"-1", "FFFFFFFFFFFFFFFF"} << "FFFFFFFFFFFFFFFE";
    // 2^64 - (2^64 - 1) = 1.
    QTest::newRow("subtract a 64-bit digit") << "subi" << QStringList{"10000000000000000", "FFFFFFFFFFFFFFFF"}
                                             << "1";
}

void TestTfmDesc::edgeCases()
{
    QFETCH(QString, op);
    QFETCH(QStringList, args);
    QFETCH(QString, expected);
    QCOMPARE(operation(op)(ours(), args), expected);
}

// One row per registered operation except isprime, which has its own test so that it meets primes.
void TestTfmDesc::randomOperands_data()
{
    QTest::addColumn<QString>("op");
    for (const OperationInfo& info : operations())
        if (QLatin1String(info.name) != QLatin1String("isprime"))
            QTest::newRow(info.name) << QString::fromLatin1(info.name);
}

void TestTfmDesc::randomOperands()
{
    QFETCH(QString, op);
    // A fixed seed per operation keeps a failure reproducible.
    Operands r(qHash(op));
    const Operation& run = operation(op);
    int refused = 0;
    for (int round = 0; round < RANDOM_ROUNDS; ++round) {
        const QStringList args = randomArguments(op, r);
        // The reference runs first, so a failure message shows both answers for the same operands.
        const QString expected = run(reference(), args);
        const QString actual = run(ours(), args);
        if (actual != expected)
            QFAIL(qPrintable(QStringLiteral("%1(%2): ours %3, LibTomMath %4")
                                 .arg(op, args.join(QLatin1String(", ")), actual, expected)));
        // A bool adds 0 or 1.
        refused += actual == QLatin1String("error");
    }
    // Agreeing on refusals alone would prove nothing.
    QVERIFY2(refused < RANDOM_ROUNDS / 2, qPrintable(QString::number(refused)));
}

void TestTfmDesc::isprimeMatchesOnPrimesAndComposites()
{
    // A fixed seed; odd rounds use primes found by the reference, even rounds random odd numbers.
    Operands r(4711);
    int primes = 0;
    for (int round = 0; round < RANDOM_ROUNDS; ++round) {
        // Half the candidates are primes of RSA-factor size, half random odd numbers.
        const int bytes = 4 + int(r.bounded(64));
        const QString candidate = round % 2 ? referencePrime(r, bytes) : r.oddPositive(bytes);
        // 1 to 40 rounds, written in decimal as isprime expects.
        const QStringList args{candidate, QString::number(1 + r.bounded(40))};
        const QString expected = isprime(reference(), args);
        QCOMPARE(isprime(ours(), args), expected);
        primes += expected == QLatin1String("prime");
    }
    // The odd rounds alone supply up to 150 primes, so this holds only if the reference keeps
    // calling them prime.
    QVERIFY(primes >= RANDOM_ROUNDS / 2);
}

void TestTfmDesc::radixConversionsMatch()
{
    // Each value is written by the reference in five radices, parsed by ours, and written back
    // both in that radix and in hex; matching hex requires ours to print uppercase without leading
    // zeros, as integer() produces.
    Operands r(99);
    for (int round = 0; round < RANDOM_ROUNDS; ++round) {
        const QString hex = r.integer(200);
        for (int radix : {2, 8, 10, 16, 36}) {
            Num ref(reference(), hex);
            const QString text = ref.text(radix);
            Num back(ours());
            QCOMPARE(tfm_desc.read_radix(back.get(), text.toLatin1().constData(), radix), int(CRYPT_OK));
            QCOMPARE(back.text(radix), text);
            QCOMPARE(back.text(), hex);
        }
    }
}

void TestTfmDesc::randDigitsFillsExactlyTheDigits()
{
    // Only ours: rand must give exactly the requested digit count with a non-zero top digit, and
    // two draws must differ.
    for (int digits : {1, 2, 16, 32}) {
        Num a(ours()), b(ours());
        QCOMPARE(tfm_desc.rand(a.get(), digits), int(CRYPT_OK));
        QCOMPARE(tfm_desc.get_digit_count(a.get()), digits);
        QVERIFY(tfm_desc.get_digit(a.get(), digits - 1) != 0);
        QCOMPARE(tfm_desc.rand(b.get(), digits), int(CRYPT_OK));
        QVERIFY(tfm_desc.compare(a.get(), b.get()) != LTC_MP_EQ);
    }
}

// The Montgomery constants depend on the digit size, so each provider is checked against
// arithmetic: reducing x * R (mod m) gives x back.
void TestTfmDesc::montgomeryReductionUndoesNormalisation()
{
    Operands r(7);
    for (int round = 0; round < RANDOM_ROUNDS; ++round) {
        const QString modulus = r.oddPositive(128);
        // Modulus 1 is skipped, since every value reduces to 0 there.
        if (modulus == QLatin1String("1"))
            continue;
        const QString x = r.magnitude(128);
        for (const ltc_math_descriptor* d : {&ours(), &reference()}) {
            // Steps: setup gives rho, normalisation gives R mod m, expected is x mod m, reduced is
            // expected * R mod m, and reduce multiplies by R^-1; setup must come before reduce,
            // and rho is freed by the same provider.
            Num m(*d, modulus), value(*d, x), norm(*d), reduced(*d), expected(*d);
            void* rho = nullptr;
            QCOMPARE(d->montgomery_setup(m.get(), &rho), int(CRYPT_OK));
            QCOMPARE(d->montgomery_normalization(norm.get(), m.get()), int(CRYPT_OK));
            QCOMPARE(d->mpdiv(value.get(), m.get(), nullptr, expected.get()), int(CRYPT_OK));
            QCOMPARE(d->mulmod(expected.get(), norm.get(), m.get(), reduced.get()), int(CRYPT_OK));
            QCOMPARE(d->montgomery_reduce(reduced.get(), m.get(), rho), int(CRYPT_OK));
            d->montgomery_deinit(rho);
            QVERIFY2(d->compare(reduced.get(), expected.get()) == LTC_MP_EQ,
                     qPrintable(QStringLiteral("%1: %2 mod %3").arg(QLatin1String(d->name), x, modulus)));
        }
    }
}

// TomsFastMath numbers have a fixed capacity; beyond it an operation must fail, not wrap around.
void TestTfmDesc::oversizedOperandsAreRefused()
{
    // At least 4096 bits, so RSA 4096 moduli fit.
    const int maxBits = tfm_desc_max_modulus_bits();
    QVERIFY2(maxBits >= 4096, qPrintable(QString::number(maxBits)));
    // With maxBits 4096 this is 1 and 1040 hex zeros, 2^4160: readable, but its product or square
    // is not.
    const QString huge = QStringLiteral("1") + QString((maxBits + 64) / 4, QLatin1Char('0'));
    // With maxBits 4096, 2112 zeros, 2^8448, which read_radix must refuse.
    const QString big = QStringLiteral("1") + QString(2 * maxBits / 4 + 64, QLatin1Char('0'));

    Num a(ours(), huge), b(ours(), huge), c(ours());
    QVERIFY(a.ok());
    QCOMPARE(tfm_desc.mul(a.get(), b.get(), c.get()), int(CRYPT_OVERFLOW));
    QCOMPARE(tfm_desc.sqr(a.get(), c.get()), int(CRYPT_OVERFLOW));
    Num base(ours(), QStringLiteral("3")), odd(ours(), huge);
    // Adding 1 makes the modulus odd.
    tfm_desc.addi(odd.get(), 1, odd.get());
    QCOMPARE(tfm_desc.exptmod(base.get(), base.get(), odd.get(), c.get()), int(CRYPT_OVERFLOW));
    Num tooBig(ours());
    QCOMPARE(tfm_desc.read_radix(tooBig.get(), big.toLatin1().constData(), 16), int(CRYPT_OVERFLOW));
    // With maxBits 4096, 1088 bytes, 8704 bits.
    std::vector<unsigned char> bytes(2 * maxBits / 8 + 64, 0xFF);
    QCOMPARE(tfm_desc.unsigned_read(c.get(), bytes.data(), bytes.size()), int(CRYPT_OVERFLOW));
    QCOMPARE(tfm_desc.twoexpt(c.get(), 4 * maxBits), int(CRYPT_OVERFLOW));
    // Leading zero bytes do not count against the capacity.
    std::vector<unsigned char> padded(4096, 0);
    // 4095 zero bytes and a 5: long input that holds a small value.
    padded.back() = 5;
    QCOMPARE(tfm_desc.unsigned_read(c.get(), padded.data(), padded.size()), int(CRYPT_OK));
    QCOMPARE(c.text(), QStringLiteral("5"));
}

void TestTfmDesc::keysAndSignaturesCrossProviders_data()
{
    QTest::addColumn<bool>("keyFromOurs");
    QTest::addColumn<int>("keyBytes");
    // keyBytes is the modulus size in bytes, so signatures have exactly that length; only ours
    // makes a 2048-bit key.
    QTest::newRow("key made by TomsFastMath, 1024 bits") << true << 128;
    QTest::newRow("key made by LibTomMath, 1024 bits") << false << 128;
    QTest::newRow("key made by TomsFastMath, 2048 bits") << true << 256;
}

void TestTfmDesc::keysAndSignaturesCrossProviders()
{
    QFETCH(bool, keyFromOurs);
    QFETCH(int, keyBytes);
    crypt_init();
    const ltc_math_descriptor& maker = keyFromOurs ? ours() : reference();
    const ltc_math_descriptor& other = keyFromOurs ? reference() : ours();
    const QByteArray message("release 3.0.1 product ini");

    // Make the key and a signature under one provider and export both halves.
    ltc_mp = maker;
    Rsa_key key;
    QCOMPARE(rsa_make_key(nullptr, prng_idx, keyBytes, 65537, &key), int(CRYPT_OK));
    unsigned char privateDer[KEY_FILE_SIZE], publicDer[KEY_FILE_SIZE];
    unsigned long privateLength = sizeof(privateDer), publicLength = sizeof(publicDer);
    QCOMPARE(rsa_export(privateDer, &privateLength, PK_PRIVATE, &key), int(CRYPT_OK));
    QCOMPARE(rsa_export(publicDer, &publicLength, PK_PUBLIC, &key), int(CRYPT_OK));
    unsigned char signature[512];
    unsigned long signatureLength = sizeof(signature);
    sign_msg(&key, reinterpret_cast<const unsigned char*>(message.constData()), message.size(), signature,
             &signatureLength);
    QCOMPARE(signatureLength, static_cast<unsigned long>(keyBytes));
    // Freed before ltc_mp changes, so the maker frees the numbers it made.
    rsa_free(&key);

    // The other provider imports both halves, verifies, and signs in turn.
    ltc_mp = other;
    Rsa_key publicKey, privateKey;
    load_key(&publicKey, publicDer, publicLength);
    load_key(&privateKey, privateDer, privateLength);
    QVERIFY(verify_msg(&publicKey, reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                       signature, signatureLength));
    unsigned char answer[512];
    unsigned long answerLength = sizeof(answer);
    sign_msg(&privateKey, reinterpret_cast<const unsigned char*>(message.constData()), message.size(), answer,
             &answerLength);
    // Re-exporting gives the same bytes: both providers read and write the same numbers.
    unsigned char reexported[KEY_FILE_SIZE];
    unsigned long reexportedLength = sizeof(reexported);
    QCOMPARE(rsa_export(reexported, &reexportedLength, PK_PRIVATE, &privateKey), int(CRYPT_OK));
    // Equal bytes show that ours and LibTomMath parse and serialise every key number identically.
    QCOMPARE(QByteArray(reinterpret_cast<char*>(reexported), int(reexportedLength)),
             QByteArray(reinterpret_cast<char*>(privateDer), int(privateLength)));
    rsa_free(&publicKey);
    rsa_free(&privateKey);

    // Back under the key's maker: the other provider's signature verifies, a changed message does not.
    ltc_mp = maker;
    Rsa_key again;
    load_key(&again, publicDer, publicLength);
    QVERIFY(verify_msg(&again, reinterpret_cast<const unsigned char*>(message.constData()), message.size(), answer,
                       answerLength));
    // Changing one character must make verification fail, so the earlier successes are not
    // trivial.
    const QByteArray changed = QByteArray(message).replace("3.0.1", "3.0.2");
    QVERIFY(!verify_msg(&again, reinterpret_cast<const unsigned char*>(changed.constData()), changed.size(), answer,
                        answerLength));
    rsa_free(&again);
}

QTEST_GUILESS_MAIN(TestTfmDesc)
#include "tst_tfm_desc.moc"
