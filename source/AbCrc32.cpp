// CRC-32 of the zip, gzip and PNG formats (reflected, polynomial 0xEDB88320).
//
// Crc32Update picks the widest kernel the CPU has, once: carry-less multiply
// folding (512-bit AVX-512 VPCLMULQDQ or 128-bit PCLMULQDQ) for long buffers,
// slicing-by-16 for the rest and for every other CPU. All of them give
// exactly the register of the byte-at-a-time loop of Crc32UpdateByte.
#include "AbUtils.h"
#include "AbCrc32Kernels.h"

#include <array>
#include <cstddef>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define AB_CRC32_X86_FOLDING 1
#include <immintrin.h>
#else
#define AB_CRC32_X86_FOLDING 0
#endif

const std::uint32_t AbCrc32Table[256] = {
    0x00000000, 0x77073096, 0xEE0E612C, 0x990951BA, 0x076DC419, 0x706AF48F,
    0xE963A535, 0x9E6495A3, 0x0EDB8832, 0x79DCB8A4, 0xE0D5E91E, 0x97D2D988,
    0x09B64C2B, 0x7EB17CBD, 0xE7B82D07, 0x90BF1D91, 0x1DB71064, 0x6AB020F2,
    0xF3B97148, 0x84BE41DE, 0x1ADAD47D, 0x6DDDE4EB, 0xF4D4B551, 0x83D385C7,
    0x136C9856, 0x646BA8C0, 0xFD62F97A, 0x8A65C9EC, 0x14015C4F, 0x63066CD9,
    0xFA0F3D63, 0x8D080DF5, 0x3B6E20C8, 0x4C69105E, 0xD56041E4, 0xA2677172,
    0x3C03E4D1, 0x4B04D447, 0xD20D85FD, 0xA50AB56B, 0x35B5A8FA, 0x42B2986C,
    0xDBBBC9D6, 0xACBCF940, 0x32D86CE3, 0x45DF5C75, 0xDCD60DCF, 0xABD13D59,
    0x26D930AC, 0x51DE003A, 0xC8D75180, 0xBFD06116, 0x21B4F4B5, 0x56B3C423,
    0xCFBA9599, 0xB8BDA50F, 0x2802B89E, 0x5F058808, 0xC60CD9B2, 0xB10BE924,
    0x2F6F7C87, 0x58684C11, 0xC1611DAB, 0xB6662D3D, 0x76DC4190, 0x01DB7106,
    0x98D220BC, 0xEFD5102A, 0x71B18589, 0x06B6B51F, 0x9FBFE4A5, 0xE8B8D433,
    0x7807C9A2, 0x0F00F934, 0x9609A88E, 0xE10E9818, 0x7F6A0DBB, 0x086D3D2D,
    0x91646C97, 0xE6635C01, 0x6B6B51F4, 0x1C6C6162, 0x856530D8, 0xF262004E,
    0x6C0695ED, 0x1B01A57B, 0x8208F4C1, 0xF50FC457, 0x65B0D9C6, 0x12B7E950,
    0x8BBEB8EA, 0xFCB9887C, 0x62DD1DDF, 0x15DA2D49, 0x8CD37CF3, 0xFBD44C65,
    0x4DB26158, 0x3AB551CE, 0xA3BC0074, 0xD4BB30E2, 0x4ADFA541, 0x3DD895D7,
    0xA4D1C46D, 0xD3D6F4FB, 0x4369E96A, 0x346ED9FC, 0xAD678846, 0xDA60B8D0,
    0x44042D73, 0x33031DE5, 0xAA0A4C5F, 0xDD0D7CC9, 0x5005713C, 0x270241AA,
    0xBE0B1010, 0xC90C2086, 0x5768B525, 0x206F85B3, 0xB966D409, 0xCE61E49F,
    0x5EDEF90E, 0x29D9C998, 0xB0D09822, 0xC7D7A8B4, 0x59B33D17, 0x2EB40D81,
    0xB7BD5C3B, 0xC0BA6CAD, 0xEDB88320, 0x9ABFB3B6, 0x03B6E20C, 0x74B1D29A,
    0xEAD54739, 0x9DD277AF, 0x04DB2615, 0x73DC1683, 0xE3630B12, 0x94643B84,
    0x0D6D6A3E, 0x7A6A5AA8, 0xE40ECF0B, 0x9309FF9D, 0x0A00AE27, 0x7D079EB1,
    0xF00F9344, 0x8708A3D2, 0x1E01F268, 0x6906C2FE, 0xF762575D, 0x806567CB,
    0x196C3671, 0x6E6B06E7, 0xFED41B76, 0x89D32BE0, 0x10DA7A5A, 0x67DD4ACC,
    0xF9B9DF6F, 0x8EBEEFF9, 0x17B7BE43, 0x60B08ED5, 0xD6D6A3E8, 0xA1D1937E,
    0x38D8C2C4, 0x4FDFF252, 0xD1BB67F1, 0xA6BC5767, 0x3FB506DD, 0x48B2364B,
    0xD80D2BDA, 0xAF0A1B4C, 0x36034AF6, 0x41047A60, 0xDF60EFC3, 0xA867DF55,
    0x316E8EEF, 0x4669BE79, 0xCB61B38C, 0xBC66831A, 0x256FD2A0, 0x5268E236,
    0xCC0C7795, 0xBB0B4703, 0x220216B9, 0x5505262F, 0xC5BA3BBE, 0xB2BD0B28,
    0x2BB45A92, 0x5CB36A04, 0xC2D7FFA7, 0xB5D0CF31, 0x2CD99E8B, 0x5BDEAE1D,
    0x9B64C2B0, 0xEC63F226, 0x756AA39C, 0x026D930A, 0x9C0906A9, 0xEB0E363F,
    0x72076785, 0x05005713, 0x95BF4A82, 0xE2B87A14, 0x7BB12BAE, 0x0CB61B38,
    0x92D28E9B, 0xE5D5BE0D, 0x7CDCEFB7, 0x0BDBDF21, 0x86D3D2D4, 0xF1D4E242,
    0x68DDB3F8, 0x1FDA836E, 0x81BE16CD, 0xF6B9265B, 0x6FB077E1, 0x18B74777,
    0x88085AE6, 0xFF0F6A70, 0x66063BCA, 0x11010B5C, 0x8F659EFF, 0xF862AE69,
    0x616BFFD3, 0x166CCF45, 0xA00AE278, 0xD70DD2EE, 0x4E048354, 0x3903B3C2,
    0xA7672661, 0xD06016F7, 0x4969474D, 0x3E6E77DB, 0xAED16A4A, 0xD9D65ADC,
    0x40DF0B66, 0x37D83BF0, 0xA9BCAE53, 0xDEBB9EC5, 0x47B2CF7F, 0x30B5FFE9,
    0xBDBDF21C, 0xCABAC28A, 0x53B39330, 0x24B4A3A6, 0xBAD03605, 0xCDD70693,
    0x54DE5729, 0x23D967BF, 0xB3667A2E, 0xC4614AB8, 0x5D681B02, 0x2A6F2B94,
    0xB40BBE37, 0xC30C8EA1, 0x5A05DF1B, 0x2D02EF8D,
};

namespace {

// --- Polynomial arithmetic, at compile time ---------------------------------
//
// A register holds a polynomial over GF(2) bit-reflected: bit i is the
// coefficient of x^(31 - i). Multiplying by x is a right shift; a bit falling
// off the end is x^32, which is replaced by the rest of the generator.

constexpr std::uint32_t kPolynomial = 0xEDB88320;

constexpr std::uint32_t TimesX(std::uint32_t r)
{
    return (r & 1) ? (r >> 1) ^ kPolynomial : r >> 1;
}

// x^n mod G, reflected.
constexpr std::uint32_t XPowerModG(unsigned n)
{
    std::uint32_t r = 0x80000000; // x^0
    for (unsigned i = 0; i < n; ++i)
        r = TimesX(r);
    return r;
}

// --- Slicing-by-16 -----------------------------------------------------------
//
// Slice k maps a byte b to the register change of b followed by k zero
// bytes, so sixteen lookups advance the register over sixteen bytes at once.
// Slice 0 is the byte table itself.

using TSliceTables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr TSliceTables MakeSliceTables()
{
    TSliceTables t{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint32_t r = b;
        for (int bit = 0; bit < 8; ++bit)
            r = TimesX(r);
        t[0][b] = r;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (unsigned b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}

constexpr TSliceTables kSlices = MakeSliceTables();
static_assert(kSlices[0][1] == 0x77073096 && kSlices[0][255] == 0x2D02EF8D,
              "slice 0 is the standard table");

// Little-endian 32-bit word; compilers turn this into one load where they can.
inline std::uint32_t LoadLe32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint32_t UpdatePortable(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    const auto& t = kSlices;
    while (n >= 16) {
        // The register lines up with the first four bytes; byte j of the
        // block is followed by 15 - j more bytes, hence slice 15 - j. The
        // twelve lookups that do not depend on the register go first, so
        // only four stand in the loop-carried chain.
        const std::uint32_t b = LoadLe32(p + 4);
        const std::uint32_t c = LoadLe32(p + 8);
        const std::uint32_t d = LoadLe32(p + 12);
        const std::uint32_t ahead = t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24]
                                  ^ t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24]
                                  ^ t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        const std::uint32_t a = crc ^ LoadLe32(p);
        crc = ahead ^ (t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF]) ^ (t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24]);
        p += 16;
        n -= 16;
    }
    while (n-- > 0)
        crc = AbCrc32Table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if AB_CRC32_X86_FOLDING

// --- Carry-less multiply folding ---------------------------------------------
//
// Sixteen bytes loaded little-endian form a 128-bit block whose bit i is the
// coefficient of x^(127 - i): the first byte of the stream holds the highest
// powers, as the reflected CRC wants. The register after a message M is
// M * x^32 mod G, and the register going in is XORed into the first four
// bytes. Only M's residue mod G matters, so blocks far from the end are
// multiplied by x^D mod G (D = bits between them and a later block) and added
// onto it, until one 128-bit block is left that is congruent to the whole
// message. Its register is that of its sixteen bytes starting from zero.
//
// Folding a block X = H * x^64 + L (H its low quadword, the higher powers)
// over D bits: H * (x^(D+64) mod G) + L * (x^D mod G). PCLMULQDQ multiplies
// two quadwords of reflected bits (bit i = x^(63 - i)) into 127 bits with
// bit t = x^(126 - t), one power short of the 128-bit layout; and a constant
// stored as (x^(n-33) mod G) in bits 0..31 stands for (x^(n-33) mod G) * x^32.
// So FoldConstant(n) turns "multiply by x^n" into one PCLMULQDQ.

constexpr std::uint64_t FoldConstant(unsigned n)
{
    return XPowerModG(n - 33);
}

#define AB_CRC32_TARGET_PCLMUL __attribute__((target("pclmul,sse2")))
#define AB_CRC32_TARGET_VPCLMUL __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse2")))

// Multipliers for a fold over D bits: low quadword x^(D+64), high x^D.
template <unsigned D>
AB_CRC32_TARGET_PCLMUL inline __m128i FoldMultipliers128()
{
    constexpr auto high = static_cast<long long>(FoldConstant(D));
    constexpr auto low = static_cast<long long>(FoldConstant(D + 64));
    return _mm_set_epi64x(high, low);
}

AB_CRC32_TARGET_PCLMUL inline __m128i Fold128(__m128i x, __m128i multipliers)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, multipliers, 0x00), _mm_clmulepi64_si128(x, multipliers, 0x11));
}

AB_CRC32_TARGET_PCLMUL inline __m128i Load128(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One block congruent to everything before p: fold in the remaining whole
// blocks, reduce the block to a register, then the last 0..15 bytes.
AB_CRC32_TARGET_PCLMUL std::uint32_t FinishFolding(__m128i x, const std::uint8_t* p, std::size_t n)
{
    const __m128i by128 = FoldMultipliers128<128>();
    while (n >= 16) {
        x = _mm_xor_si128(Fold128(x, by128), Load128(p));
        p += 16;
        n -= 16;
    }
    alignas(16) std::uint8_t block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), x);
    return UpdatePortable(UpdatePortable(0, block, sizeof block), p, n);
}

// Four independent 128-bit accumulators, 64 bytes a round; each folds over
// the four blocks (512 bits) the others take.
AB_CRC32_TARGET_PCLMUL std::uint32_t UpdatePclmul(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    if (n < 64)
        return UpdatePortable(crc, p, n);
    __m128i a0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i a1 = Load128(p + 16);
    __m128i a2 = Load128(p + 32);
    __m128i a3 = Load128(p + 48);
    p += 64;
    n -= 64;
    const __m128i by512 = FoldMultipliers128<512>();
    while (n >= 64) {
        a0 = _mm_xor_si128(Fold128(a0, by512), Load128(p));
        a1 = _mm_xor_si128(Fold128(a1, by512), Load128(p + 16));
        a2 = _mm_xor_si128(Fold128(a2, by512), Load128(p + 32));
        a3 = _mm_xor_si128(Fold128(a3, by512), Load128(p + 48));
        p += 64;
        n -= 64;
    }
    // a0 lies three blocks before a3, a1 two, a2 one.
    const __m128i x = _mm_xor_si128(_mm_xor_si128(Fold128(a0, FoldMultipliers128<384>()), Fold128(a1, FoldMultipliers128<256>())),
                                    _mm_xor_si128(Fold128(a2, FoldMultipliers128<128>()), a3));
    return FinishFolding(x, p, n);
}

// The same four lanes of blocks side by side in each 512-bit accumulator.
template <unsigned D>
AB_CRC32_TARGET_VPCLMUL inline __m512i FoldMultipliers512()
{
    constexpr auto high = static_cast<long long>(FoldConstant(D));
    constexpr auto low = static_cast<long long>(FoldConstant(D + 64));
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// The plain extract leaves GCC 12 warning about its undefined pass-through.
template <int lane>
AB_CRC32_TARGET_VPCLMUL inline __m128i Lane(__m512i x)
{
    return _mm512_maskz_extracti32x4_epi32(0xF, x, lane);
}

// Fold x and add data in one step (0x96: three-way XOR).
AB_CRC32_TARGET_VPCLMUL inline __m512i Fold512Add(__m512i x, __m512i multipliers, __m512i data)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, multipliers, 0x00),
                                     _mm512_clmulepi64_epi128(x, multipliers, 0x11), data, 0x96);
}

AB_CRC32_TARGET_VPCLMUL inline __m512i Load512(const std::uint8_t* p)
{
    return _mm512_loadu_si512(p);
}

// Four 512-bit accumulators, 256 bytes a round; each 128-bit lane folds over
// the sixteen blocks (2048 bits) of one round.
AB_CRC32_TARGET_VPCLMUL std::uint32_t UpdateVpclmul(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    if (n < 256)
        return UpdatePclmul(crc, p, n);
    __m512i a0 = _mm512_xor_si512(Load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m512i a1 = Load512(p + 64);
    __m512i a2 = Load512(p + 128);
    __m512i a3 = Load512(p + 192);
    p += 256;
    n -= 256;
    const __m512i by2048 = FoldMultipliers512<2048>();
    while (n >= 256) {
        a0 = Fold512Add(a0, by2048, Load512(p));
        a1 = Fold512Add(a1, by2048, Load512(p + 64));
        a2 = Fold512Add(a2, by2048, Load512(p + 128));
        a3 = Fold512Add(a3, by2048, Load512(p + 192));
        p += 256;
        n -= 256;
    }
    // Accumulator by accumulator, then 64-byte rounds: four blocks (512
    // bits) between lanes of neighbouring accumulators.
    const __m512i by512 = FoldMultipliers512<512>();
    __m512i x = Fold512Add(a0, by512, a1);
    x = Fold512Add(x, by512, a2);
    x = Fold512Add(x, by512, a3);
    while (n >= 64) {
        x = Fold512Add(x, by512, Load512(p));
        p += 64;
        n -= 64;
    }
    // Lane 0 lies three blocks before lane 3, lane 1 two, lane 2 one.
    const __m128i lanes = _mm_ternarylogic_epi64(Fold128(Lane<0>(x), FoldMultipliers128<384>()),
                                                 Fold128(Lane<1>(x), FoldMultipliers128<256>()),
                                                 Fold128(Lane<2>(x), FoldMultipliers128<128>()), 0x96);
    return FinishFolding(_mm_xor_si128(lanes, Lane<3>(x)), p, n);
}

#endif // AB_CRC32_X86_FOLDING

using TKernelFunction = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

TKernelFunction KernelFunction(TAbCrc32Kernel kernel)
{
    if (!AbCrc32KernelAvailable(kernel))
        return UpdatePortable;
    switch (kernel) {
#if AB_CRC32_X86_FOLDING
    case ckPclmul:
        return UpdatePclmul;
    case ckVpclmul:
        return UpdateVpclmul;
#endif
    default:
        return UpdatePortable;
    }
}

} // namespace

bool AbCrc32KernelAvailable(TAbCrc32Kernel kernel)
{
    switch (kernel) {
    case ckPortable:
        return true;
#if AB_CRC32_X86_FOLDING
    // These also check that the system saves the wide registers.
    case ckPclmul:
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    case ckVpclmul:
        __builtin_cpu_init();
        return AbCrc32KernelAvailable(ckPclmul) && __builtin_cpu_supports("avx512f")
            && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
#endif
    default:
        return false;
    }
}

TAbCrc32Kernel AbCrc32ActiveKernel()
{
    for (TAbCrc32Kernel kernel : {ckVpclmul, ckPclmul})
        if (AbCrc32KernelAvailable(kernel))
            return kernel;
    return ckPortable;
}

std::uint32_t AbCrc32UpdateWith(TAbCrc32Kernel kernel, std::uint32_t crc, const void* buffer, std::size_t count)
{
    if (count == 0)
        return crc;
    return KernelFunction(kernel)(crc, static_cast<const std::uint8_t*>(buffer), count);
}

void Crc32Update(std::uint32_t& crc, const void* buffer, std::int64_t count)
{
    if (count <= 0)
        return;
    static const TKernelFunction kernel = KernelFunction(AbCrc32ActiveKernel());
    crc = kernel(crc, static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
}

std::uint32_t Crc32OfText(std::string_view text)
{
    std::uint32_t crc = 0xFFFFFFFF;
    Crc32Update(crc, text.data(), static_cast<std::int64_t>(text.size()));
    return ~crc;
}
