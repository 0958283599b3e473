#include "engine/data/compress.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace {

// Walks caller buffers through one zlib stream. zlib counts in uInt, so larger
// buffers are offered in slices.
struct Cursor {
    z_stream& zs;
    std::span<const uint8_t> input;
    std::span<uint8_t> output;
    size_t in_pos = 0, out_pos = 0;
    bool moved = false;  // the last step used input or produced output

    static uInt slice(size_t left) {
        return static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
    }
    bool input_done() const { return in_pos == input.size(); }
    bool output_full() const { return out_pos == output.size(); }

    // Runs `step` on the next slices and advances past what it used.
    template <class Step>
    int run(Step step, uint8_t* out = nullptr, size_t out_room = 0) {
        zs.next_in = const_cast<Bytef*>(input.data() + in_pos);
        zs.avail_in = slice(input.size() - in_pos);
        zs.next_out = out ? out : output.data() + out_pos;
        zs.avail_out = out ? slice(out_room) : slice(output.size() - out_pos);
        const uInt in_before = zs.avail_in, out_before = zs.avail_out;
        const int rc = step();
        in_pos += in_before - zs.avail_in;
        if (!out) out_pos += out_before - zs.avail_out;
        moved = in_before != zs.avail_in || out_before != zs.avail_out;
        return rc;
    }
};

enum class OutputFull { fail, stop };

// Shared loop of both inflaters. The whole stream must arrive: input that runs
// out before the end of the stream is a failure, never a short success.
bool inflate_stream(z_stream& zs, std::span<const uint8_t> input, std::span<uint8_t> output, size_t& out_len,
                    bool need_all_input, OutputFull when_full) {
    Cursor cur{zs, input, output};
    auto step = [&] { return inflate(&zs, Z_NO_FLUSH); };
    bool ended = false, ok = true;
    while (true) {
        const int rc = cur.output_full() ? Z_BUF_ERROR : cur.run(step);
        if (rc == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            ok = false;
            break;
        }
        if (cur.output_full()) {
            // Find out whether the stream really goes on or only its trailer
            // is left, by offering one byte of scratch room.
            uint8_t scratch = 0;
            const int probe = cur.run(step, &scratch, 1);
            if (probe == Z_STREAM_END && zs.avail_out == 1) {
                ended = true;
            } else {
                ok = zs.avail_out == 0 && (probe == Z_OK || probe == Z_STREAM_END) && when_full == OutputFull::stop;
            }
            break;
        }
        if (cur.input_done() || !cur.moved) {
            ok = false;
            break;
        }  // stream cut short
    }
    if (ended && need_all_input && !cur.input_done()) ok = false;
    if (inflateEnd(&zs) != Z_OK) ok = false;
    out_len = cur.out_pos;
    return ok;
}

}  // namespace

bool DeflateBuffer(std::span<const uint8_t> input, std::span<uint8_t> output, size_t& out_len) {
    out_len = 0;
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    Cursor cur{zs, input, output};
    bool ok = false;
    while (true) {
        // Only the slice that holds the end of the input may finish the stream.
        const bool last = input.size() - cur.in_pos <= std::numeric_limits<uInt>::max();
        const int rc = cur.run([&] { return deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH); });
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || cur.output_full() || !cur.moved) break;
    }
    if (deflateEnd(&zs) != Z_OK) ok = false;
    if (ok) out_len = cur.out_pos;
    return ok;
}

bool InflateDeflate(std::span<const uint8_t> input, std::span<uint8_t> output, size_t& out_len) {
    out_len = 0;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    return inflate_stream(zs, input, output, out_len, true, OutputFull::fail);
}

bool InflateGzip(std::span<const uint8_t> input, std::span<uint8_t> output, size_t& out_len) {
    out_len = 0;
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return false;
    return inflate_stream(zs, input, output, out_len, false, OutputFull::stop);
}
