/*
 * Checks that EncryptTorrent's container can be opened with outside tools alone, and that the
 * recogniser and the torrent maker agree with it. The layout these checks rely on is an 8-byte
 * magic, then the text length at offset 8, a zero at 12, the zlib stream length at 16 and the
 * padded cipher length at 20. The cipher bytes start at 24, and a 24-byte tail copies the head.
 * open_with_tools reads the two lengths, decrypts with the openssl command using the key's DES
 * derivation, and inflates with Python's zlib, so a pass does not lean on the engine's own
 * unpacking.
 */
#include "engine/data/torrent_container.h"

#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include "engine/data/encode_file.h"
#include "foundation/text.h"
#include "support/torrent_tools.h"

namespace {

using namespace torrent_tools;

// Reads a little-endian 32-bit field; the container's header fields sit at byte offsets 8, 12, 16
// and 20.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// The DES key the container derives from a key text, as hex for the openssl
// command.
std::string des_key_hex(const std::string& key) {
    // The key is derived from the text, not parsed, so any text, empty or non-ASCII included,
    // yields 8 key bytes.
    DES_cblock k;
    DES_string_to_key(key.c_str(), &k);
    return hex(k, 8);
}

// Opens a container with the outside tools only: the openssl command
// decrypts, Python's zlib inflates.
std::string open_with_tools(const kavo_test::sandbox& d, const std::vector<uint8_t>& container,
                            const std::string& key) {
    // z is the length of the zlib stream and p is that length padded to the 8-byte DES block,
    // which is the number of cipher bytes after the 24-byte head.
    const size_t z = le32(container, 16), p = le32(container, 20);
    write_file(d / "cipher.bin",
               std::string(container.begin() + 24, container.begin() + 24 + static_cast<ptrdiff_t>(p)));
    // -nopad because the padding length comes from the header rather than from block padding; the
    // all-zero IV is the one the container uses, and the legacy provider is loaded so DES is
    // available.
    must_run("openssl enc -d -des-cbc -nopad -provider legacy -provider default -K " + des_key_hex(key) +
             " -iv 0000000000000000 -in " + quote(d / "cipher.bin") + " -out " + quote(d / "plain.bin"));
    // Only the first z plain bytes are inflated, and the assert requires the stream to end exactly
    // there with nothing left over, so a truncated or overlong stream fails.
    const std::string script =
        "import zlib,sys; d=open(sys.argv[1],'rb').read()[:int(sys.argv[2])]\n"
        "o=zlib.decompressobj(); out=o.decompress(d)\n"
        "assert o.eof and not o.unused_data, 'stream not whole'\n"
        "open(sys.argv[3],'wb').write(out)\n";
    must_run("/usr/bin/python3 -c " + quote(script) + " " + quote(d / "plain.bin") + " " + std::to_string(z) + " " +
             quote(d / "torrent.out"));
    return read_file(d / "torrent.out");
}

TEST(Container, OutsideToolsGiveBackTheTorrent) {
    require_tool("openssl");
    kavo_test::sandbox d;
    const std::string torrent_like =
        "d8:announce0:4:infod6:lengthi5e4:name1:f12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "ee";
    struct key_case {
        const char* label;
        std::string key;
        std::string text;
        bool packs = true;
    };
    const std::vector<key_case> cases = {
        {"short key", "secret", torrent_like},
        {"empty key: DES refuses the weak key it derives", "", torrent_like, false},
        {"long key", std::string(100, 'k'), random_bytes(100000, 7)},
        {"non-ASCII key", "cl\xC3\xA9 \xE6\x97\xA5", std::string(8, 'a')},
        {"one byte", "k", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto container = EncryptTorrent(c.key, {reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()});
        ASSERT_EQ(container.has_value(), c.packs);
        if (!c.packs) continue;
        const size_t z = le32(*container, 16), p = le32(*container, 20);
        EXPECT_EQ(std::string(container->begin(), container->begin() + 8), "Vossberg");
        EXPECT_EQ(le32(*container, 8), c.text.size());
        EXPECT_EQ(le32(*container, 12), 0u);
        // The cipher is whole DES blocks at most 7 bytes longer than the stream: z = 13 gives p =
        // 16.
        EXPECT_EQ(p % 8, 0u);
        EXPECT_TRUE(p >= z && p < z + 8);
        // Head, cipher and tail: 24 + p + 24 bytes in all.
        ASSERT_EQ(container->size(), p + 48);
        // The tail repeats the 24 head bytes, and the recogniser compares them.
        EXPECT_TRUE(std::equal(container->begin(), container->begin() + 24, container->end() - 24));
        EXPECT_EQ(open_with_tools(d, *container, c.key), c.text);
    }
}

TEST(Container, EmptyTextPacksIntoTheSmallestContainer) {
    const auto container = EncryptTorrent("key", {});
    ASSERT_TRUE(container);
    // Even empty text deflates to an 8-byte stream, so z = p = 8 and the size is 8 + 48 = 56.
    EXPECT_EQ(container->size(), 56u);
    EXPECT_EQ(le32(*container, 8), 0u);
    EXPECT_EQ(le32(*container, 16), 8u);
    EXPECT_EQ(le32(*container, 20), 8u);
    kavo_test::sandbox d;
    EXPECT_EQ(open_with_tools(d, *container, "key"), "");
}

TEST(Container, RecogniserChecksHeadTailMagicAndSize) {
    kavo_test::sandbox d;
    const std::string text = "d4:infod4:name1:xee";
    const auto good = EncryptTorrent("k", {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(good);
    const std::string c(good->begin(), good->end());
    // Raising the padded length by 8 in both head and tail keeps the two copies equal, so only the
    // size check can catch it; the tail copy of offset 20 sits at size - 4.
    std::string wrong_size = c;
    wrong_size[20] = static_cast<char>(wrong_size[20] + 8);  // in both copies
    wrong_size[wrong_size.size() - 4] = wrong_size[20];
    std::string other_magic = c;
    // The magic is changed in head and tail alike, so the head-tail comparison still passes and
    // only the magic check can refuse it.
    other_magic[0] = other_magic[other_magic.size() - 24] = 'W';
    std::string tail_differs = c;
    tail_differs.back() ^= 1;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"container", c},
        {"one byte appended", c + "x"},
        {"fewer than 24 bytes", c.substr(0, 23)},
        {"tail differs from head", tail_differs},
        {"padded length does not match the size", wrong_size},
        {"other magic", other_magic},
        {"plain torrent", text},
        {"empty file", ""},
    };
    for (const auto& [label, bytes] : cases) {
        const std::string path = d / (std::string(label) + ".bin");
        write_file(path, bytes);
        // Only the untouched container is recognised; every other case, a plain torrent and an
        // empty file included, must be refused.
        EXPECT_EQ(IsEncrpytTorrent(utf8_to_wide(path)), std::string(label) == "container") << label;
    }
    EXPECT_FALSE(IsEncrpytTorrent(utf8_to_wide(d / "missing")));
    // A missing path and a folder must both give false.
    EXPECT_FALSE(IsEncrpytTorrent(utf8_to_wide(d.path().string())));  // a folder
}

TEST(Container, MakerSavesPlainOrPackedTorrents) {
    kavo_test::sandbox d;
    write_file(d / "movie.mkv", random_bytes(50000, 9));
    CEncodeFile maker;
    maker.SetPath(utf8_to_wide(d / "movie.mkv"));
    // Before any make the text is empty: a plain save writes an empty file.
    ASSERT_TRUE(maker.SaveToTorrentFile(utf8_to_wide(d / "early.torrent")));
    EXPECT_EQ(read_file(d / "early.torrent"), "");

    ASSERT_TRUE(maker.MakeTorrent()) << maker.GetError();
    ASSERT_TRUE(maker.SaveToTorrentFile(utf8_to_wide(d / "plain.torrent")));
    // A save without a key writes the made text byte for byte.
    EXPECT_EQ(read_file(d / "plain.torrent"), maker.GetTorrentText());
    EXPECT_FALSE(IsEncrpytTorrent(utf8_to_wide(d / "plain.torrent")));

    // With a key the same text goes into a container that the outside tools open back to the made
    // text.
    ASSERT_TRUE(maker.SaveToTorrentFile(utf8_to_wide(d / "packed.torrent"), "pass word"));
    EXPECT_TRUE(IsEncrpytTorrent(utf8_to_wide(d / "packed.torrent")));
    const std::string packed = read_file(d / "packed.torrent");
    EXPECT_EQ(open_with_tools(d, {packed.begin(), packed.end()}, "pass word"), maker.GetTorrentText());

    // A refused key writes nothing, not even an empty file.
    EXPECT_FALSE(maker.SaveToTorrentFile(utf8_to_wide(d / "weak.torrent"), ""));
    EXPECT_FALSE(fs::exists(d / "weak.torrent"));
    // A save where no file can be made fails.
    EXPECT_FALSE(maker.SaveToTorrentFile(utf8_to_wide(d / "no/such/folder/x.torrent")));
    EXPECT_FALSE(maker.SaveToTorrentFile(utf8_to_wide(d / "no/such/folder/x.torrent"), "k"));
}

}  // namespace
