// The formatter behind every formatting function of the layer (see format.h for the conventions).
#include "text/format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace qvp {
namespace {

// Bounded output: counts everything, stores what fits before the terminator's place.
template <class C> class Out {
public:
    // A terminated output keeps the last character's place for the terminator; an unterminated one fills
    // the whole buffer.
    Out(C* buffer, size_t capacity, bool terminated = true)
        : m_p(buffer), m_end(capacity && terminated ? buffer + capacity - 1 : buffer + capacity),
          m_hasRoom(capacity != 0 && terminated) {}

    // Put, Fill and Write store only what fits in the room that is left, but they always add the
    // full requested count. Count() therefore reports the length of the whole output. For example,
    // a terminated output of capacity 4 has 3 places, so writing "hello" stores "hel" while the
    // count reaches 5.
    void Put(C c) {
        if (m_p < m_end)
            *m_p++ = c;
        ++m_count;
    }
    // Fill and Write clamp the stored part with Room(). At capacity 0, m_end equals the buffer
    // start, so neither stores anything.
    void Fill(C c, size_t n) {
        size_t m = std::min(n, Room());
        std::fill_n(m_p, m, c);
        m_p += m;
        m_count += n;
    }
    void Write(const C* s, size_t n) {
        size_t m = std::min(n, Room());
        if (m)
            std::memcpy(m_p, s, m * sizeof(C));
        m_p += m;
        m_count += n;
    }
    // Characters of another width: narrow to wide widens each byte as the C locale does; wide to narrow
    // keeps characters up to 0xFF and answers false for any other.
    template <class S> bool WriteOther(const S* s, size_t n) {
        // For a narrow output, every character is checked before any is stored, so a refused text
        // leaves none of its characters in the buffer.
        if constexpr (sizeof(C) == 1) {
            for (size_t i = 0; i < n; ++i)
                if (static_cast<uint32_t>(s[i]) > 0xFF)
                    return false;
        }
        size_t m = std::min(n, Room());
        // The cast goes through the unsigned type of S. A narrow byte such as 0xE9, held as a
        // negative char, therefore becomes the wide character 0xE9 rather than a sign-extended
        // value.
        for (size_t i = 0; i < m; ++i)
            m_p[i] = static_cast<C>(static_cast<std::make_unsigned_t<S>>(s[i]));
        m_p += m;
        m_count += n;
        return true;
    }
    size_t Count() const { return m_count; }
    // m_p never passes m_end, and for a terminated output m_end is at most the buffer's last
    // place, so the terminator always fits. An unterminated or zero-capacity output gets no
    // terminator.
    void Terminate() {
        if (m_hasRoom)
            *m_p = 0;
    }

private:
    size_t Room() const { return static_cast<size_t>(m_end - m_p); }

    // m_p is the next place to store and m_end is the end of the storable part; m_p never passes
    // m_end.
    C* m_p;
    C* m_end;
    // True only for a terminated output whose capacity is above 0.
    bool m_hasRoom;
    // Counts every character produced, whether stored or cut; this count becomes the answer of
    // FormatCore.
    size_t m_count = 0;
};

// Holds the flags, width and precision read from one directive. A width of 0 means no field width.
struct Conversion {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    int precision = -1; // -1: none given
};

// Int and Bits32 are both read as an int argument. Char and Short are read as an int and then
// narrowed. Bits64 reads a 64-bit argument.
enum class IntSize { Int, Char, Short, Bits32, Bits64 };
// %I, %z and %t take an argument of the pointer's width: 32 bits in a 32-bit process, 64 in a 64-bit one.
constexpr IntSize kPointerSize = sizeof(void*) == 8 ? IntSize::Bits64 : IntSize::Bits32;
// Default lets the conversion letter and the format's character width decide the width of %s and
// %c. Narrow (from h) and Wide (from l or w) override that choice.
enum class TextWidth { Default, Narrow, Wide };

// A width or precision above this bound refuses the whole format.
constexpr int kMaxField = INT_MAX / 2;

// Called once before and once after a text. It writes only on the side that the justification asks
// for: before, unless '-' is set. It pads with '0' only before, and only with the 0 flag.
template <class C> void Pad(Out<C>& out, const Conversion& conv, size_t used, bool before) {
    if (conv.left == before || static_cast<size_t>(conv.width) <= used)
        return;
    out.Fill(static_cast<C>(before && conv.zero ? '0' : ' '), static_cast<size_t>(conv.width) - used);
}

// Builds the digits right to left in a local array. It then writes space padding, the sign, "0x",
// the precision or zero-flag zeros, the digits and the trailing padding, in that order.
template <class C>
void EmitInteger(Out<C>& out, const Conversion& conv, uint64_t magnitude, bool negative, bool isSigned,
                 unsigned base, bool upper) {
    // 24 places hold the longest case. That is 22 octal digits of a 64-bit value plus the '0' of
    // %#o, 23 in all; hex needs 16 digits plus "0x", and decimal needs 20.
    C digits[24];
    C* end = digits + 24;
    C* p = end;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The last decimal digit is written unless the value is 0 with precision 0, so %.0d of 0
    // writes no digit at all.
    if (base == 10) {
        while (magnitude >= 10) {
            *--p = static_cast<C>('0' + magnitude % 10);
            magnitude /= 10;
        }
        if (magnitude != 0 || conv.precision != 0)
            *--p = static_cast<C>('0' + magnitude);
    } else {
        // Octal and hex take each digit by masking with base - 1 and shifting 3 or 4 bits.
        bool zeroValue = magnitude == 0;
        unsigned shift = base == 16 ? 4 : 3;
        while (magnitude != 0) {
            *--p = static_cast<C>(set[magnitude & (base - 1)]);
            magnitude >>= shift;
        }
        if (zeroValue && conv.precision != 0)
            *--p = '0';
        // %#o adds a leading '0' only when the digits don't already start with one. So 8 gives
        // "010", while 0 with %#.0o gives "0".
        if (base == 8 && conv.alt && (p == end || *p != '0'))
            *--p = '0';
        // "0x" is added only for a non-zero value, so %#x of 0 prints "0".
        if (base == 16 && conv.alt && !zeroValue) {
            *--p = static_cast<C>(upper ? 'X' : 'x');
            *--p = '0';
        }
    }
    size_t ndigits = static_cast<size_t>(end - p);
    C prefix[2];
    size_t nprefix = 0;
    // Only signed conversions get a sign, and '+' wins over ' '.
    if (isSigned && negative)
        prefix[nprefix++] = '-';
    else if (isSigned && conv.plus)
        prefix[nprefix++] = '+';
    else if (isSigned && conv.space)
        prefix[nprefix++] = ' ';
    // The "0x" of %#x stays in front of the zeros.
    size_t nhex = base == 16 && conv.alt && ndigits >= 2 && (p[1] == 'x' || p[1] == 'X') ? 2 : 0;
    // A given precision sets the minimum digit count and cancels the 0 flag's zeros. Without a
    // precision, the 0 flag fills the width between the sign or "0x" and the digits. For example,
    // %#08x of 255 has the 4 characters "0xff", so 4 zeros give "0x0000ff"; %08d of -42 gives
    // "-0000042".
    size_t zeros = 0;
    size_t bare = ndigits - nhex;
    if (conv.precision >= 0) {
        if (static_cast<size_t>(conv.precision) > bare)
            zeros = static_cast<size_t>(conv.precision) - bare;
    } else if (conv.zero && !conv.left && static_cast<size_t>(conv.width) > nprefix + ndigits) {
        zeros = static_cast<size_t>(conv.width) - nprefix - ndigits;
    }
    // For example, %8.3x of 5 has 1 digit and 2 zeros, so used is 3 and 5 leading spaces give "
    // 005".
    size_t used = nprefix + zeros + ndigits;
    if (!conv.left && static_cast<size_t>(conv.width) > used)
        out.Fill(' ', static_cast<size_t>(conv.width) - used);
    out.Write(prefix, nprefix);
    out.Write(p, nhex);
    out.Fill('0', zeros);
    out.Write(p + nhex, ndigits - nhex);
    if (conv.left && static_cast<size_t>(conv.width) > used)
        out.Fill(' ', static_cast<size_t>(conv.width) - used);
}

// With a precision, this never reads beyond precision characters, so the text needs no terminator
// when the precision bounds it.
template <class S> size_t BoundedLength(const S* s, int precision) {
    if (precision < 0)
        return std::char_traits<S>::length(s);
    size_t n = 0;
    while (n < static_cast<size_t>(precision) && s[n])
        ++n;
    return n;
}

// Writes a text of characters S; answers false when a character has no form in the output.
template <class C, class S> bool EmitText(Out<C>& out, const Conversion& conv, const S* s, size_t n) {
    // Both sides pad against n characters, whatever conversion to the output's width follows.
    Pad(out, conv, n, true);
    if constexpr (std::is_same_v<C, S>) {
        out.Write(s, n);
    } else if (!out.WriteOther(s, n)) {
        return false;
    }
    Pad(out, conv, n, false);
    return true;
}

template <class C, class S> bool EmitString(Out<C>& out, const Conversion& conv, const S* s) {
    // A null pointer prints "(null)" in the argument's own character type, cut by the precision
    // like any other text: %.3s gives "(nu".
    static constexpr S kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!s)
        s = kNull;
    return EmitText(out, conv, s, BoundedLength(s, conv.precision));
}

// Precision past which every digit of a double is a zero (its exact expansion is shorter).
constexpr int kExactDigits = 1100;

// A floating-point number: formatted without its field width and with at most kExactDigits of precision;
// the field's padding and the zeros of a larger precision go straight into the bounded output, so a huge
// width or precision costs no memory.
template <class C> bool EmitFloat(Out<C>& out, const Conversion& conv, char conversion, double value) {
    // The format holds at most '%', '+', ' ', '#', '.', '*', the conversion and a terminator,
    // which is 8 places. The field width is left out, and the precision is passed through '*'.
    char format[8];
    char* f = format;
    *f++ = '%';
    if (conv.plus)
        *f++ = '+';
    if (conv.space)
        *f++ = ' ';
    if (conv.alt)
        *f++ = '#';
    *f++ = '.';
    *f++ = '*';
    *f++ = conversion;
    *f = 0;
    const bool hex = conversion == 'a' || conversion == 'A';
    const bool general = conversion == 'g' || conversion == 'G';
    const bool finite = std::isfinite(value);
    int precision = conv.precision;
    // Without a precision, %a shows 13 hex digits and the other conversions show 6.
    if (precision < 0)
        precision = hex ? 13 : 6;
    // snprintf gets at most kExactDigits of precision, and the remaining precision - shown zeros
    // are added here without being formatted. For example, with %.1200e of 1.5, snprintf writes
    // 1100 fraction digits and 100 zeros go in before "e+00".
    const int shown = std::min(precision, kExactDigits);
    char body[2 * kExactDigits];
    int n = std::snprintf(body, sizeof body, format, shown, value);
    // A negative answer, or one that didn't fit in body, refuses the conversion; WriteConversion
    // turns this into EINVAL.
    if (n < 0 || static_cast<size_t>(n) >= sizeof body)
        return false;
    const size_t length = static_cast<size_t>(n);
    // %g drops trailing zeros unless # keeps them.
    size_t zeros = finite && (!general || conv.alt) ? static_cast<size_t>(precision - shown) : 0;
    size_t zerosAt = length; // the zeros go before the exponent
    // For %e, %g and %a, the added zeros go before the exponent letter, found as the last e/E or
    // p/P. For %f they go at the end.
    if (zeros && conversion != 'f' && conversion != 'F') {
        size_t exponent = std::string_view(body, length).find_last_of(hex ? "pP" : "eE");
        if (exponent != std::string_view::npos)
            zerosAt = exponent;
    }
    // prefix covers a sign and, for a finite %a, the "0x". Zero padding therefore lands between
    // these and the digits, so %012a keeps "0x" first.
    size_t prefix = body[0] == '-' || body[0] == '+' || body[0] == ' ' ? 1 : 0;
    if (hex && finite && length >= prefix + 2 && body[prefix] == '0' &&
        (body[prefix + 1] == 'x' || body[prefix + 1] == 'X'))
        prefix += 2;
    const size_t used = length + zeros;
    const size_t pad = static_cast<size_t>(conv.width) > used ? static_cast<size_t>(conv.width) - used : 0;
    // Infinity and NaN are padded with spaces even when the 0 flag is given.
    const bool zeroPad = conv.zero && !conv.left && finite;
    if (!conv.left && !zeroPad)
        out.Fill(' ', pad);
    // body holds narrow chars from snprintf; WriteOther widens them for a wide output.
    out.WriteOther(body, prefix);
    if (zeroPad)
        out.Fill('0', pad);
    out.WriteOther(body + prefix, zerosAt - prefix);
    out.Fill('0', zeros);
    out.WriteOther(body + zerosAt, length - zerosAt);
    if (conv.left)
        out.Fill(' ', pad);
    return true;
}

// Reads a decimal field; answers false when it is too large.
template <class C> bool ReadNumber(const C*& f, int& value) {
    // Reads digits up to the first non-digit. With no digits the value is 0, so "%.f" means
    // precision 0.
    long long v = 0;
    while (*f >= '0' && *f <= '9') {
        v = v * 10 + (*f++ - '0');
        // The check runs after each digit, so v never gets past about ten times kMaxField and
        // cannot overflow long long.
        if (v > kMaxField)
            return false;
    }
    value = static_cast<int>(v);
    return true;
}

// Empties the buffer by putting a terminator in its first place, even for an unterminated output.
// It then sets errno and answers kFormatRefused.
template <class C> int Refuse(C* buffer, size_t capacity, int error) {
    if (buffer && capacity)
        buffer[0] = 0;
    errno = error;
    return kFormatRefused;
}

// A conversion's flags, field width, precision and argument size, as written after its '%'.
struct Directive {
    Conversion conv;
    IntSize size = IntSize::Int;
    TextWidth textWidth = TextWidth::Default;
};

// Reads a conversion's flags, width, precision and argument size up to its conversion character; a width or
// precision given as '*' takes its argument. Answers false for a field too large.
template <class C> bool ReadDirective(const C*& f, va_list* ap, Directive& directive) {
    Conversion& conv = directive.conv;
    // Flags may come in any order and may repeat. The loop stops at the first character that isn't
    // a flag, without consuming it.
    for (bool more = true; more;) {
        switch (*f) {
        case '-':
            conv.left = true;
            break;
        case '+':
            conv.plus = true;
            break;
        case ' ':
            conv.space = true;
            break;
        case '#':
            conv.alt = true;
            break;
        case '0':
            conv.zero = true;
            break;
        default:
            more = false;
            continue;
        }
        ++f;
    }
    // A '*' width takes its int argument here, before the conversion's own argument, as the
    // argument order requires.
    if (*f == '*') {
        ++f;
        int w = va_arg(*ap, int);
        // A negative '*' width means left justification with its magnitude. INT_MIN maps to
        // INT_MAX because its negation doesn't fit in an int, and it is then refused as above
        // kMaxField.
        if (w < 0) {
            conv.left = true;
            w = w == INT_MIN ? INT_MAX : -w;
        }
        if (w > kMaxField)
            return false;
        conv.width = w;
    } else if (!ReadNumber(f, conv.width)) {
        return false;
    }
    if (*f == '.') {
        ++f;
        if (*f == '*') {
            ++f;
            int p = va_arg(*ap, int);
            if (p > kMaxField)
                return false;
            // A negative '*' precision counts as no precision given.
            conv.precision = p < 0 ? -1 : p;
        } else if (!ReadNumber(f, conv.precision)) {
            return false;
        }
    }
    // '-' overrides '0', so no left-justified field is ever zero-padded.
    if (conv.left)
        conv.zero = false;

    IntSize& size = directive.size;
    TextWidth& textWidth = directive.textWidth;
    // h selects narrow text and short, and hh selects char. l selects wide text and 32 bits, and
    // ll selects 64 bits. w selects wide text only, and L is consumed and ignored. I64 and I32 fix
    // the size, while a bare I, z and t take the pointer's width.
    switch (*f) {
    case 'h':
        ++f;
        textWidth = TextWidth::Narrow;
        size = IntSize::Short;
        if (*f == 'h') {
            ++f;
            size = IntSize::Char;
        }
        break;
    case 'l':
        ++f;
        textWidth = TextWidth::Wide;
        size = IntSize::Bits32;
        if (*f == 'l') {
            ++f;
            size = IntSize::Bits64;
        }
        break;
    case 'w':
        ++f;
        textWidth = TextWidth::Wide;
        break;
    case 'L':
        ++f; // long double is double
        break;
    case 'I':
        ++f;
        if (f[0] == '6' && f[1] == '4') {
            f += 2;
            size = IntSize::Bits64;
        } else if (f[0] == '3' && f[1] == '2') {
            f += 2;
            size = IntSize::Bits32;
        } else {
            size = kPointerSize;
        }
        break;
    case 'z':
    case 't':
        ++f;
        size = kPointerSize;
        break;
    case 'j':
        ++f;
        size = IntSize::Bits64;
        break;
    default:
        break;
    }
    return true;
}

// Writes one conversion with its argument; answers 0, or the error that refuses the whole format.
template <class C> int WriteConversion(Out<C>& out, const Directive& directive, C conversion, va_list* ap) {
    // True for wchar_t formats; it decides the default text width of %s and %c.
    constexpr bool kWideFormat = sizeof(C) != 1;
    const Conversion& conv = directive.conv;
    const IntSize size = directive.size;
    const TextWidth textWidth = directive.textWidth;
    switch (conversion) {
    case 'd':
    case 'i': {
        int64_t v;
        // Integers narrower than 64 bits arrive promoted to int, so they are read as an int and
        // cut back for hh and h: %hhd of 200 gives -56.
        if (size == IntSize::Bits64)
            v = va_arg(*ap, long long);
        else {
            int x = va_arg(*ap, int);
            v = size == IntSize::Char    ? static_cast<signed char>(x)
                : size == IntSize::Short ? static_cast<short>(x)
                                         : x;
        }
        // The magnitude is taken in unsigned arithmetic, so INT64_MIN gives 9223372036854775808
        // without signed overflow.
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        EmitInteger(out, conv, magnitude, v < 0, true, 10, false);
        break;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
        uint64_t v;
        if (size == IntSize::Bits64)
            v = va_arg(*ap, unsigned long long);
        else {
            unsigned x = va_arg(*ap, unsigned);
            v = size == IntSize::Char    ? static_cast<unsigned char>(x)
                : size == IntSize::Short ? static_cast<unsigned short>(x)
                                         : x;
        }
        unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
        EmitInteger(out, conv, v, false, false, base, conversion == 'X');
        break;
    }
    case 'p': {
        Conversion pointer = conv;
        // %p forces 2 * sizeof(void*) upper-case digits, for example 16 in a 64-bit process, and
        // drops "0x". Width and '-' still apply.
        pointer.precision = 2 * static_cast<int>(sizeof(void*));
        pointer.alt = false;
        EmitInteger(out, pointer, reinterpret_cast<uintptr_t>(va_arg(*ap, void*)), false, false, 16, true);
        break;
    }
    case 'c':
    case 'C': {
        int x = va_arg(*ap, int);
        // Text is read as wide when l or w says so. With no size letter, it is wide for %c and %s
        // in a wide format and for %C and %S in a narrow one. h forces narrow text.
        bool wide = textWidth == TextWidth::Wide ||
                    (textWidth == TextWidth::Default && (conversion == 'c') == kWideFormat);
        bool ok;
        if (wide) {
            wchar_t c = static_cast<wchar_t>(x);
            ok = EmitText(out, conv, &c, 1);
        } else {
            char c = static_cast<char>(x);
            ok = EmitText(out, conv, &c, 1);
        }
        // A wide character above 0xFF in a narrow output refuses the whole format with EILSEQ.
        if (!ok)
            return EILSEQ;
        break;
    }
    case 's':
    case 'S': {
        bool wide = textWidth == TextWidth::Wide ||
                    (textWidth == TextWidth::Default && (conversion == 's') == kWideFormat);
        bool ok = wide ? EmitString(out, conv, va_arg(*ap, const wchar_t*))
                       : EmitString(out, conv, va_arg(*ap, const char*));
        if (!ok)
            return EILSEQ;
        break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (!EmitFloat(out, conv, static_cast<char>(conversion), va_arg(*ap, double)))
            return EINVAL;
        break;
    default: // %n, unknown conversions and a format that ends inside a conversion
        return EINVAL;
    }
    return 0;
}

// Copies runs of literal text and turns "%%" into '%'. For each directive it reads the fields and
// then writes the conversion. Any refusal discards the output through Refuse.
template <class C> int FormatCore(C* buffer, size_t capacity, const C* f, va_list* ap, bool terminated) {
    if (!f)
        return Refuse(buffer, capacity, EINVAL);
    Out<C> out(buffer, capacity, terminated);
    for (;;) {
        const C* literal = f;
        while (*f && *f != '%')
            ++f;
        if (f != literal)
            out.Write(literal, static_cast<size_t>(f - literal));
        if (!*f)
            break;
        ++f;
        if (*f == '%') {
            out.Put('%');
            ++f;
            continue;
        }
        Directive directive;
        if (!ReadDirective(f, ap, directive))
            return Refuse(buffer, capacity, EINVAL);
        // The conversion character is consumed only when it isn't the terminator, so f never moves
        // past the end of the format. A format ending in "%-5" reaches WriteConversion with 0 and
        // is refused.
        C conversion = *f;
        if (conversion)
            ++f;
        if (int error = WriteConversion(out, directive, conversion, ap))
            return Refuse(buffer, capacity, error);
    }
    // The count is a size_t and can exceed what an int answer holds; such an output is refused
    // with EOVERFLOW.
    if (out.Count() > static_cast<size_t>(INT_MAX))
        return Refuse(buffer, capacity, EOVERFLOW);
    out.Terminate();
    return static_cast<int>(out.Count());
}

// FormatCore on a copy of the caller's arguments, which stay unconsumed.
template <class C>
int FormatCopy(C* buffer, size_t capacity, const C* format, va_list args, bool terminated) {
    // Working on a va_copy leaves the caller's args at their start, so the same list can be
    // formatted twice, as VFormat does.
    va_list ap;
    va_copy(ap, args);
    int n = FormatCore(buffer, capacity, format, &ap, terminated);
    va_end(ap);
    return n;
}

} // namespace

int FormatTo(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list args) {
    return FormatCopy(buffer, capacity, format, args, true);
}

int FormatTo(char* buffer, size_t capacity, const char* format, va_list args) {
    return FormatCopy(buffer, capacity, format, args, true);
}

// All count places may be filled, and no terminator is written.
int FormatUnterminated(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
    return FormatCopy(buffer, count, format, args, false);
}

std::wstring VFormat(const wchar_t* format, va_list args) {
    // The first pass goes into 512 stack places. An output of n characters fits when n < 512,
    // which leaves room for the terminator.
    wchar_t small[512];
    int n = FormatTo(small, std::size(small), format, args);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < std::size(small))
        return std::wstring(small, static_cast<size_t>(n));
    // Otherwise the string is sized to n and formatted again with capacity n + 1, so the
    // terminator goes in the place just after the string's last character. For example, n = 600
    // gives capacity 601.
    std::wstring text(static_cast<size_t>(n), L'\0');
    FormatTo(text.data(), text.size() + 1, format, args);
    return text;
}

// Packs the variable arguments into a va_list for VFormat.
std::wstring Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = VFormat(format, args);
    va_end(args);
    return text;
}

} // namespace qvp
