/*
 * Checks the compression helpers against zlib itself. DeflateBuffer output must unpack with zlib's
 * uncompress and with both inflaters, and a deflate must fail with a zero length when the caller's
 * buffer is too small. The two inflaters must accept whole streams and refuse cut, padded or
 * corrupted ones. Inputs come from a seeded generator or a repeated text, so every run sees the
 * same bytes. Reference streams are built directly with deflateInit2 rather than through the
 * helpers under test.
 */
#include "engine/data/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Seeded so each run and each failure sees the same bytes; random data barely compresses, which
// keeps the packed size close to the input size.
Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(gen());
    return b;
}

// Repeats the 50-byte text and cuts the result to exactly n bytes, giving highly compressible
// input: n = 120 takes two whole copies and the first 20 bytes of a third.
Bytes text_bytes(size_t n) {
    const std::string word = "d8:announce35:http://127.0.0.1:6969/announce4:info";
    Bytes b;
    while (b.size() < n) b.insert(b.end(), word.begin(), word.end());
    b.resize(n);
    return b;
}

// Streams made by zlib itself, independent of the helpers under test.
Bytes zlib_stream(const Bytes& in, int window_bits) {
    z_stream zs{};
    // Window bits 15 give a zlib-wrapped stream and 31 (15 plus 16) a gzip-wrapped one, which is
    // how the inflate test gets both kinds.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // A single Z_FINISH call must end the stream, so the buffer is sized from deflateBound with a
    // small margin.
    Bytes out(deflateBound(&zs, in.size()) + 32);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Trimming to total_out keeps the vector equal to the stream, so the cut and flip offsets
    // below count from its real end.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(Deflate, EmptyInputGivesTheMinimalZlibStream) {
    Bytes out(64);
    // Starts at a nonsense value so the test can see that the call writes the length.
    size_t len = 99;
    ASSERT_TRUE(DeflateBuffer({}, out, len));
    out.resize(len);
    EXPECT_EQ(out, (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(Deflate, RoundTripsThroughBothInflatersAndPlainZlib) {
    for (const Bytes& data :
         {Bytes{}, Bytes{42}, random_bytes(1000, 1), text_bytes(3 << 20), random_bytes(300000, 2)}) {
        SCOPED_TRACE(data.size());
        // Room for about 10% growth plus 20 bytes, because random input grows slightly under
        // deflate and still has to fit.
        Bytes packed(data.size() + data.size() / 10 + 20);
        size_t packed_len = 0;
        ASSERT_TRUE(DeflateBuffer(data, packed, packed_len));
        packed.resize(packed_len);

        // The spare byte means a stream that yields one byte too many still unpacks and then fails
        // the comparison, and an empty input still gets a non-empty buffer.
        uLongf plain_len = data.size() + 1;
        Bytes plain(plain_len);
        ASSERT_EQ(uncompress(plain.data(), &plain_len, packed.data(), packed.size()), Z_OK);
        plain.resize(plain_len);
        EXPECT_EQ(plain, data);

        // The gzip inflater must also take a zlib stream; the inflate table below relies on that.
        for (auto inflater : {&InflateDeflate, &InflateGzip}) {
            Bytes out(data.size() + 16);
            size_t out_len = 0;
            ASSERT_TRUE(inflater(packed, out, out_len));
            out.resize(out_len);
            EXPECT_EQ(out, data);
        }
    }
}

TEST(Deflate, FailsWhenTheStreamDoesNotFit) {
    const Bytes data = random_bytes(5000, 3);
    // Capacities from none up to one byte short of the input; random data does not shrink, so none
    // of these can hold the stream.
    for (size_t cap : {size_t{0}, size_t{1}, size_t{100}, size_t{4999}}) {
        Bytes out(cap);
        size_t len = 7;
        EXPECT_FALSE(DeflateBuffer(data, out, len)) << cap;
        // A failed deflate must report zero, not a partial length.
        EXPECT_EQ(len, 0u);
    }
}

// One row of the inflate table: the input, the output capacity, and what each inflater should
// return.
struct InflateCase {
    const char* name;
    Bytes input;
    size_t capacity;
    bool deflate_ok;
    bool gzip_ok;
    size_t gzip_len;  // bytes produced by the gzip inflater on success
};

TEST(Inflate, AcceptsWholeStreamsAndRefusesDamagedOnes) {
    const Bytes data = text_bytes(200000);
    const Bytes z = zlib_stream(data, 15);
    const Bytes gz = zlib_stream(data, 31);
    // cut, plus and flip take their vectors by value, so each case damages its own copy and z and
    // gz stay whole.
    auto cut = [](Bytes b, size_t drop) {
        b.resize(b.size() - drop);
        return b;
    };
    auto plus = [](Bytes b, uint8_t extra) {
        b.push_back(extra);
        return b;
    };
    auto flip = [](Bytes b, size_t at) {
        // XOR with 0x55 changes every byte value, so the flipped byte always differs from the
        // original.
        b[at] ^= 0x55;
        return b;
    };

    // The rows show the gzip inflater to be looser than the deflate one. It takes zlib input and
    // ignores a trailing byte, and on a too-small output it reports success with the bytes that
    // fit. InflateDeflate refuses all three.
    const std::vector<InflateCase> cases = {
        {"zlib whole", z, data.size(), true, true, data.size()},
        {"zlib with room to spare", z, data.size() * 2, true, true, data.size()},
        {"zlib and a trailing byte", plus(z, 0), data.size(), false, true, data.size()},
        {"gzip whole", gz, data.size(), false, true, data.size()},
        {"zlib missing its last byte", cut(z, 1), data.size(), false, false, 0},
        {"zlib cut in half", cut(z, z.size() / 2), data.size(), false, false, 0},
        {"gzip missing its trailer", cut(gz, 8), data.size(), false, false, 0},
        {"zlib with a wrong checksum", flip(z, z.size() - 1), data.size(), false, false, 0},
        {"gzip with a wrong length", flip(gz, gz.size() - 1), data.size(), false, false, 0},
        {"no header", text_bytes(300), data.size(), false, false, 0},
        {"empty input", {}, data.size(), false, false, 0},
        {"zlib larger than the output", z, 1000, false, true, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.capacity);
        // Reset before each call so a length left over from an earlier call cannot pass for a
        // result.
        size_t len = 12345;
        EXPECT_EQ(InflateDeflate(c.input, out, len), c.deflate_ok);
        if (c.deflate_ok) {
            EXPECT_EQ(len, data.size());
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        }
        len = 12345;
        EXPECT_EQ(InflateGzip(c.input, out, len), c.gzip_ok);
        if (c.gzip_ok) {
            EXPECT_EQ(len, c.gzip_len);
            // Compared over len bytes only, since the capacity-1000 case holds just the first part
            // of the data.
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + len, data.begin()));
        }
    }
}

}  // namespace
