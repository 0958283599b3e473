/*
 * Converts planar 4:2:0 frames to packed BGR24 or to packed 4:2:2 (YUY2 or UYVY byte order). Both
 * walk the frame a row pair at a time, since one chroma row serves two luma rows and one chroma
 * sample a 2x2 block. For BGR a row routine chosen once at load does whole groups of 8 pixel
 * pairs, with AVX2 where the CPU has it, and returns how many it did; the scalar loop finishes the
 * rest from there, so both paths must give identical bytes. When a bounds span is given, rows_fit
 * checks every destination row before anything is written. An odd last column or row is left
 * unwritten, which the BGR conversion reports as convert_odd.
 */
#include "output/colour_convert.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCELLIG_X86 1
#endif

namespace kavo::scellig {
namespace {

// Fixed-point BT.601 factors, 16 fractional bits.
constexpr int32_t k_y = 76284;
constexpr int32_t k_rv = 104595;
constexpr int32_t k_gu = -25690;
constexpr int32_t k_gv = -53281;
constexpr int32_t k_bu = 132186;
// Half of 1 << 16, so the final shift by 16 rounds to nearest.
constexpr int32_t k_round = 32768;

// Sums can leave 0..255 (for example luma below 16 with neutral chroma), hence the clamp.
inline uint8_t clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Offsets are computed in 64 bits: row * step overflows 32 bits for big frames.
inline const uint8_t* row_of(const uint8_t* plane, int32_t step, int64_t row) {
    // Steps may be negative and row * step can pass 32 bits, so both are widened first.
    return plane + row * static_cast<int64_t>(step);
}
inline uint8_t* row_of(uint8_t* plane, int32_t step, int64_t row) { return plane + row * static_cast<int64_t>(step); }

struct chroma_terms {
    int32_t r, g, b;
};

// Computed once per pixel pair and shared by its four pixels; the rounding half is already added
// in.
inline chroma_terms terms_of(uint8_t cb, uint8_t cr) {
    const int32_t u = cb - 128;
    const int32_t v = cr - 128;
    return {k_rv * v + k_round, k_gu * u + k_gv * v + k_round, k_bu * u + k_round};
}

inline void put_pixel(uint8_t* d, uint8_t y, const chroma_terms& c) {
    // Example: y 235 with neutral chroma gives 76284*219 + 32768 = 16738964, shifted down to 255
    // on all three; y 16 gives 0.
    const int32_t yy = k_y * (y - 16);
    d[0] = clamp8((yy + c.b) >> 16);
    d[1] = clamp8((yy + c.g) >> 16);
    d[2] = clamp8((yy + c.r) >> 16);
}

// Pixel pairs [from, pairs) of one row pair.
void bgr24_pairs_scalar(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb, const uint8_t* cr, uint8_t* d0,
                        uint8_t* d1, int64_t from, int64_t pairs) {
    // Pair j covers columns 2j and 2j+1 of both rows and writes 6 bytes in each.
    for (int64_t j = from; j < pairs; ++j) {
        const chroma_terms c = terms_of(cb[j], cr[j]);
        put_pixel(d0 + 6 * j, y0[2 * j], c);
        put_pixel(d0 + 6 * j + 3, y0[2 * j + 1], c);
        put_pixel(d1 + 6 * j, y1[2 * j], c);
        put_pixel(d1 + 6 * j + 3, y1[2 * j + 1], c);
    }
}

using rowpair_fn = int64_t (*)(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*,
                               int64_t);

// Reports no pairs done, so the scalar loop converts the whole row.
int64_t rowpair_none(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, int64_t) {
    return 0;
}

#ifdef SCELLIG_X86
// pshufb masks that spread 16 bytes of one channel over three 16-byte blocks
// of packed B G R.
struct spread_masks {
    // Aligned to 16 for the aligned loads in store_bgr.
    alignas(16) std::array<std::array<std::array<int8_t, 16>, 3>, 3> m;  // [block][channel]
};
constexpr spread_masks make_spread_masks() {
    spread_masks s{};
    for (int block = 0; block < 3; ++block)
        for (int ch = 0; ch < 3; ++ch)
            for (int t = 0; t < 16; ++t) {
                const int k = 16 * block + t;
                // Output byte k of the 48 takes channel k % 3 of pixel k / 3; -128 has the high
                // bit set, so pshufb writes zero there and the three shuffles can be ORed.
                // Example: block 1, t 0 gives k 16, the G of pixel 5.
                s.m[block][ch][t] = (k % 3 == ch) ? static_cast<int8_t>(k / 3) : int8_t(-128);
            }
    return s;
}
constexpr spread_masks k_spread = make_spread_masks();

// 8+8 signed 32-bit lanes -> 16 bytes, saturated to 0..255 (the clamp).
__attribute__((target("avx2"))) inline __m128i narrow16(__m256i a, __m256i b) {
    // packs works per 128-bit lane, giving a0-3 b0-3 | a4-7 b4-7; the 0xD8 permute reorders them
    // to a0-7 | b0-7, and the saturating packs are the clamp.
    const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    // Each lane's 8 bytes come out twice, so taking the low 8 of each lane yields a0-7 then b0-7.
    const __m256i bytes = _mm256_packus_epi16(w, w);
    return _mm_unpacklo_epi64(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
}

__attribute__((target("avx2"))) inline void store_bgr(uint8_t* d, __m128i b, __m128i g, __m128i r) {
    for (int block = 0; block < 3; ++block) {
        const auto* m = &k_spread.m[block];
        const __m128i mb = _mm_load_si128(reinterpret_cast<const __m128i*>((*m)[0].data()));
        const __m128i mg = _mm_load_si128(reinterpret_cast<const __m128i*>((*m)[1].data()));
        const __m128i mr = _mm_load_si128(reinterpret_cast<const __m128i*>((*m)[2].data()));
        const __m128i v =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, mb), _mm_shuffle_epi8(g, mg)), _mm_shuffle_epi8(r, mr));
        // Three unaligned 16-byte stores give 48 bytes, 16 pixels of B G R.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * block), v);
    }
}

// One row of 16 pixels sharing the duplicated chroma terms.
__attribute__((target("avx2"))) inline void row16(const uint8_t* y, uint8_t* d, __m256i r_lo, __m256i r_hi,
                                                  __m256i g_lo, __m256i g_hi, __m256i b_lo, __m256i b_hi) {
    const __m256i k16 = _mm256_set1_epi32(16);
    const __m256i ky = _mm256_set1_epi32(k_y);
    const __m128i yb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    // The first 8 and the last 8 luma bytes widened to 32-bit lanes, scaled as in put_pixel.
    const __m256i y_lo = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_cvtepu8_epi32(yb), k16), ky);
    const __m256i y_hi = _mm256_mullo_epi32(_mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(yb, 8)), k16), ky);
    // Arithmetic shift by 16 after adding the rounded chroma term, the same arithmetic as the
    // scalar path.
    const __m128i r = narrow16(_mm256_srai_epi32(_mm256_add_epi32(y_lo, r_lo), 16),
                               _mm256_srai_epi32(_mm256_add_epi32(y_hi, r_hi), 16));
    const __m128i g = narrow16(_mm256_srai_epi32(_mm256_add_epi32(y_lo, g_lo), 16),
                               _mm256_srai_epi32(_mm256_add_epi32(y_hi, g_hi), 16));
    const __m128i b = narrow16(_mm256_srai_epi32(_mm256_add_epi32(y_lo, b_lo), 16),
                               _mm256_srai_epi32(_mm256_add_epi32(y_hi, b_hi), 16));
    store_bgr(d, b, g, r);
}

// Whole groups of 8 pixel pairs of one row pair; returns the pairs done.
__attribute__((target("avx2"))) int64_t rowpair_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                                                     const uint8_t* cr, uint8_t* d0, uint8_t* d1, int64_t pairs) {
    const __m256i k128 = _mm256_set1_epi32(128);
    const __m256i kround = _mm256_set1_epi32(k_round);
    // Each chroma term serves two neighbouring pixels: the low pattern feeds pixels 0-7 from pairs
    // 0-3, the high one pixels 8-15 from pairs 4-7.
    const __m256i dup_lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i dup_hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    int64_t j = 0;
    // Each step reads 8 chroma bytes and 16 luma bytes per row and writes 48 bytes per row.
    // Example: width 100 gives 50 pairs; 48 are done here and the scalar loop does the last 2.
    for (; j + 8 <= pairs; j += 8) {
        const __m256i u =
            _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + j))), k128);
        const __m256i v =
            _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + j))), k128);
        const __m256i rc = _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(k_rv)), kround);
        const __m256i gc = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, _mm256_set1_epi32(k_gu)),
                                                             _mm256_mullo_epi32(v, _mm256_set1_epi32(k_gv))),
                                            kround);
        const __m256i bc = _mm256_add_epi32(_mm256_mullo_epi32(u, _mm256_set1_epi32(k_bu)), kround);
        const __m256i r_lo = _mm256_permutevar8x32_epi32(rc, dup_lo);
        const __m256i r_hi = _mm256_permutevar8x32_epi32(rc, dup_hi);
        const __m256i g_lo = _mm256_permutevar8x32_epi32(gc, dup_lo);
        const __m256i g_hi = _mm256_permutevar8x32_epi32(gc, dup_hi);
        const __m256i b_lo = _mm256_permutevar8x32_epi32(bc, dup_lo);
        const __m256i b_hi = _mm256_permutevar8x32_epi32(bc, dup_hi);
        row16(y0 + 2 * j, d0 + 6 * j, r_lo, r_hi, g_lo, g_hi, b_lo, b_hi);
        row16(y1 + 2 * j, d1 + 6 * j, r_lo, r_hi, g_lo, g_hi, b_lo, b_hi);
    }
    return j;
}
#endif

rowpair_fn pick_rowpair() {
#ifdef SCELLIG_X86
    // Needed before __builtin_cpu_supports because this runs during static initialisation, through
    // fast_rowpair.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return rowpair_avx2;
#endif
    return rowpair_none;
}

// Chosen once at load; every yv12_to_bgr24 call uses the same routine.
const rowpair_fn fast_rowpair = pick_rowpair();

int bgr24_convert(const uint8_t* const planes[], const int32_t steps[], uint8_t* dst, int32_t dst_step, int32_t width,
                  int32_t height, std::span<uint8_t> bounds, rowpair_fn fast) {
    if (planes == nullptr || steps == nullptr || dst == nullptr) return convert_null;
    if (width <= 0 || height <= 0) return convert_size;
    // Checked after the size so a non-positive size is reported as convert_size even with null
    // planes.
    if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) return convert_null;
    // Halving drops an odd last column or row.
    const int64_t pairs = width / 2;
    const int64_t row_pairs = height / 2;
    // Rows are checked as 2 * row_pairs rows of 6 bytes per pair, exactly what the loop writes.
    if (!bounds.empty() &&
        !rows_fit(bounds, dst, dst_step, static_cast<size_t>(row_pairs * 2), static_cast<size_t>(pairs) * 6))
        return convert_size;
    for (int64_t i = 0; i < row_pairs; ++i) {
        const uint8_t* y0 = row_of(planes[0], steps[0], 2 * i);
        const uint8_t* y1 = row_of(planes[0], steps[0], 2 * i + 1);
        // Chroma row i serves luma rows 2i and 2i+1; here planes[1] is read as Cb, matching the
        // {Y, Cb, Cr} order of this conversion.
        const uint8_t* cb = row_of(planes[1], steps[1], i);
        const uint8_t* cr = row_of(planes[2], steps[2], i);
        uint8_t* d0 = row_of(dst, dst_step, 2 * i);
        uint8_t* d1 = row_of(dst, dst_step, 2 * i + 1);
        const int64_t done = fast(y0, y1, cb, cr, d0, d1, pairs);
        bgr24_pairs_scalar(y0, y1, cb, cr, d0, d1, done, pairs);
    }
    // Example: width 5 gives 2 pairs, so 4 columns are written and convert_odd is returned.
    return (width % 2 != 0 || height % 2 != 0) ? convert_odd : convert_ok;
}

// Packed 4:2:2 with the byte positions of Y0, Cb, Y1, Cr inside each 4 bytes.
struct packed_order {
    int y0, cb, y1, cr;
};

int packed_convert(const uint8_t* const planes[3], const int32_t steps[3], uint8_t* dst, int32_t dst_step,
                   int32_t width, int32_t height, std::span<uint8_t> bounds, packed_order o) {
    if (planes == nullptr || steps == nullptr || dst == nullptr || planes[0] == nullptr || planes[1] == nullptr ||
        planes[2] == nullptr)
        return convert_null;
    // At least one pixel pair and one row pair are needed.
    if (width < 2 || height < 2) return convert_size;
    const int64_t pairs = width / 2;
    const int64_t row_pairs = height / 2;
    if (!bounds.empty() &&
        !rows_fit(bounds, dst, dst_step, static_cast<size_t>(row_pairs * 2), static_cast<size_t>(pairs) * 4))
        return convert_size;
    for (int64_t i = 0; i < row_pairs; ++i) {
        // The packed conversions take {Y, Cr, Cb}, so planes[1] is read as Cr here.
        const uint8_t* cr = row_of(planes[1], steps[1], i);
        const uint8_t* cb = row_of(planes[2], steps[2], i);
        // Both luma rows of the pair reuse chroma row i.
        for (int64_t r = 2 * i; r < 2 * i + 2; ++r) {
            const uint8_t* y = row_of(planes[0], steps[0], r);
            uint8_t* d = row_of(dst, dst_step, r);
            for (int64_t j = 0; j < pairs; ++j, d += 4) {
                d[o.y0] = y[2 * j];
                d[o.cb] = cb[j];
                d[o.y1] = y[2 * j + 1];
                d[o.cr] = cr[j];
            }
        }
    }
    return convert_ok;
}

}  // namespace

bool rows_fit(std::span<const uint8_t> bounds, const uint8_t* dst, int64_t step, size_t rows, size_t row_bytes) {
    // A conversion that writes nothing fits any buffer.
    if (rows == 0 || row_bytes == 0) return true;
    const auto base = reinterpret_cast<uintptr_t>(bounds.data());
    const auto at = reinterpret_cast<uintptr_t>(dst);
    // Compared unsigned before subtracting, so a dst below the buffer fails instead of wrapping.
    if (at < base || at - base > bounds.size()) return false;
    const int64_t first = static_cast<int64_t>(at - base);
    // Start of the last row; with a negative step it lies before the first, hence lo and hi.
    // Example: size 1000, dst at 900, step -100, 10 rows of 60: lo 0, hi 900, and 960 <= 1000
    // fits; with 11 rows lo is -100 and it fails.
    const int64_t last = first + static_cast<int64_t>(rows - 1) * step;
    const int64_t lo = first < last ? first : last;
    const int64_t hi = first < last ? last : first;
    return lo >= 0 && static_cast<uint64_t>(hi) + row_bytes <= bounds.size();
}

int yv12_to_yuy2(const uint8_t* const planes[3], const int32_t steps[3], uint8_t* dst, int32_t dst_step, int32_t width,
                 int32_t height, std::span<uint8_t> bounds) {
    // YUY2 bytes are Y0 Cb Y1 Cr: y0 at 0, cb at 1, y1 at 2, cr at 3.
    return packed_convert(planes, steps, dst, dst_step, width, height, bounds, {0, 1, 2, 3});
}

int yv12_to_uyvy(const uint8_t* const planes[3], const int32_t steps[3], uint8_t* dst, int32_t dst_step, int32_t width,
                 int32_t height, std::span<uint8_t> bounds) {
    // UYVY bytes are Cb Y0 Cr Y1: y0 at 1, cb at 0, y1 at 3, cr at 2.
    return packed_convert(planes, steps, dst, dst_step, width, height, bounds, {1, 0, 3, 2});
}

int yv12_to_bgr24(const uint8_t* const planes[], const int32_t steps[], uint8_t* dst, int32_t dst_step, int32_t width,
                  int32_t height, std::span<uint8_t> bounds) {
    return bgr24_convert(planes, steps, dst, dst_step, width, height, bounds, fast_rowpair);
}

int yv12_to_bgr24_scalar(const uint8_t* const planes[], const int32_t steps[], uint8_t* dst, int32_t dst_step,
                         int32_t width, int32_t height, std::span<uint8_t> bounds) {
    return bgr24_convert(planes, steps, dst, dst_step, width, height, bounds, rowpair_none);
}

bgr yuv_to_bgr(uint8_t y, uint8_t cb, uint8_t cr) {
    uint8_t px[3];
    // The same arithmetic as the conversions: (16, 128, 128) gives 0, 0, 0.
    put_pixel(px, y, terms_of(cb, cr));
    return {px[0], px[1], px[2]};
}

}  // namespace kavo::scellig
