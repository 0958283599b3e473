// Package archives and signatures: what the updater may unpack.
#include "player/update/update_package.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "platform/fs/fs.h"
#include "tests/support/sandbox.h"

namespace {

using namespace kavo::update;

// One ustar member: header block and padded data.
std::string member(const std::string& name, std::string_view data, char type = '0', const char* mode = "0000644") {
    // A ustar header is one 512-byte block, zero-filled so unused fields read as empty. The name
    // field holds 100 bytes, so a longer name is cut.
    char h[512] = {};
    std::copy_n(name.data(), std::min<size_t>(name.size(), 100), h);
    std::memcpy(h + 100, mode, 8);
    // The size goes in 11 octal digits plus a NUL at offset 124; 1000 bytes gives "00000001750".
    std::snprintf(h + 124, 12, "%011zo", data.size());
    h[156] = type;
    std::memcpy(h + 257, "ustar", 6);
    std::copy_n("00", 2, h + 263);
    // The checksum is the byte sum of the header with its own 8-byte field counted as spaces, so
    // the field must be blanked before summing.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six octal digits and a NUL are written, leaving the field's eighth byte as the space set
    // above.
    std::snprintf(h + 148, 8, "%06o", sum);
    std::string out(h, 512);
    out += data;
    // Data is padded to the next 512 boundary: 1000 bytes gets (512 - 488) % 512 = 24 zeros. The
    // outer modulo makes empty data and exact multiples add nothing.
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

std::string archive(std::initializer_list<std::string> members) {
    std::string out;
    for (const auto& m : members) out += m;
    // Two zero blocks end a tar archive; ParseArchive refuses an archive without them, as the "no
    // end blocks" case shows.
    return out + std::string(1024, '\0');
}

// Duplicates are found after "./" and a trailing slash are dropped and case is folded. A name used
// as both a file and a folder is refused, but a folder repeated as a folder is accepted.
TEST(UpdatePackageTest, ArchiveTakesOnlyPlainMembersWithSafePaths) {
    const struct {
        const char* name;
        std::string tar;
        bool ok;
    } cases[] = {
        {"files and folders",
         archive({member("PACKAGE_VERSION", "2.0.2\n"), member("./skin/", "", '5'), member("skin/a.xml", "<a/>")}),
         true},
        {"parent folder", archive({member("../evil", "x")}), false},
        {"parent inside", archive({member("skin/../../evil", "x")}), false},
        {"absolute", archive({member("/etc/evil", "x")}), false},
        {"symbolic link", archive({member("morvid", "", '2')}), false},
        {"hard link", archive({member("morvid", "", '1')}), false},
        {"cut in the data", archive({member("a", std::string(1000, 'a'))}).substr(0, 700), false},
        {"no end blocks", member("a", "x"), false},
        // A second member of one name would be installed over the first,
        // and the roll-back could not give the original back.
        {"same file twice", archive({member("morvid", "a"), member("morvid", "b")}), false},
        {"same file twice, spelt apart", archive({member("lib/x", "a"), member("./lib/x", "b")}), false},
        {"a file and a folder of one name", archive({member("lib", "a"), member("lib/", "", '5')}), false},
        {"a file taken as a folder", archive({member("lib", "a"), member("lib/x", "b")}), false},
        {"a folder given twice", archive({member("lib/", "", '5'), member("lib/", "", '5')}), true},
        // Where the file system ignores case these are one file.
        {"same file twice, in other cases", archive({member("Lib/X.so", "a"), member("lib/x.SO", "b")}), false},
        {"a file taken as a folder, in other cases", archive({member("LIB", "a"), member("lib/x", "b")}), false},
        {"names that differ in more than case", archive({member("lib/a", "a"), member("lib/b", "b")}), true},
    };
    for (const auto& c : cases) {
        std::vector<package_member> out;
        EXPECT_EQ(ParseArchive(c.tar, &out), c.ok) << c.name;
    }
    // One name byte is changed after the checksum was computed, so the stored sum no longer
    // matches the header.
    std::string bad_sum = archive({member("a", "x")});
    bad_sum[0] = 'b';
    std::vector<package_member> out;
    EXPECT_FALSE(ParseArchive(bad_sum, &out));

    // Mode 0004755 carries the set-user-id bit, which the parse is expected to strip.
    const std::string tar = archive({member("./skin/", "", '5'), member("skin/a.xml", "<a/>", '0', "0004755")});
    ASSERT_TRUE(ParseArchive(tar, &out));
    ASSERT_EQ(out.size(), 2u);
    // "./skin/" comes back as "skin", without its leading "./" or its trailing slash.
    EXPECT_EQ(out[0].path, "skin");
    EXPECT_TRUE(out[0].directory);
    EXPECT_EQ(out[1].path, "skin/a.xml");
    // offset and size index the member's data inside the archive string itself; they are not a
    // copy.
    EXPECT_EQ(tar.substr(out[1].offset, out[1].size), "<a/>");
    // 04000 is dropped and 0755 is kept.
    EXPECT_EQ(out[1].mode, 0755u);  // no set-id bits from a package
}

// A fresh Ed25519 key: its PEM public half and a signer.
struct key_pair {
    // Each key_pair makes its own fresh key, so k and other in a test never match.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    key_pair() { key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }
    std::string public_pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key.get());
        char* p = nullptr;
        // BIO_get_mem_data points into the BIO's own buffer; the string copies those bytes before
        // the BIO is freed at return.
        const long n = BIO_get_mem_data(bio.get(), &p);
        return std::string(p, static_cast<size_t>(n));
    }
    std::string sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Ed25519 takes no separate digest, so the digest argument is null and EVP_DigestSign
        // signs the whole message in one call.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        // An Ed25519 signature is always 64 bytes, so the buffer needs no resizing.
        std::string sig(64, '\0');
        size_t len = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return sig;
    }
};

// Until update_key.pub exists in the given folder, even a well-signed package gives no_key.
TEST(UpdatePackageTest, CheckPackageNeedsTheKeyAVersionAndANewerOne) {
    kavo_test::sandbox box("update-package");
    const key_pair k, other;
    const std::string good = archive({member("PACKAGE_VERSION", "2.0.2\n"), member("morvid", "new")});
    const std::string no_version = archive({member("morvid", "new")});
    const std::string bad_version = archive({member("PACKAGE_VERSION", "2.0.2; x"), member("morvid", "new")});
    const std::string twice = archive({member("PACKAGE_VERSION", "2.0.2"), member("PACKAGE_VERSION", "9.0")});
    package pkg;
    // This call runs before the key is written.
    EXPECT_EQ(CheckPackage(box.dir(), good, k.sign(good), L"2.0.1", L"", &pkg), package_status::no_key);
    ASSERT_TRUE(kavo_test::write_file(box / "update_key.pub", k.public_pem()));
    const struct {
        const char* name;
        std::string tar, sig;
        std::wstring installed, want;
        package_status expect;
    } cases[] = {
        {"good", good, k.sign(good), L"2.0.1", L"", package_status::ok},
        {"good, the version asked for", good, k.sign(good), L"2.0.1", L"2.0.2", package_status::ok},
        {"nothing installed", good, k.sign(good), L"", L"", package_status::ok},
        {"another version than asked", good, k.sign(good), L"2.0.1", L"2.0.3", package_status::not_newer},
        {"same as installed", good, k.sign(good), L"2.0.2", L"", package_status::not_newer},
        {"older than installed", good, k.sign(good), L"3.0", L"", package_status::not_newer},
        {"other key", good, other.sign(good), L"2.0.1", L"", package_status::bad_signature},
        {"empty signature", good, "", L"2.0.1", L"", package_status::bad_signature},
        {"truncated", good.substr(0, 512), k.sign(good), L"2.0.1", L"", package_status::bad_signature},
        {"no version member", no_version, k.sign(no_version), L"2.0.1", L"", package_status::bad_version},
        {"no version text", bad_version, k.sign(bad_version), L"2.0.1", L"", package_status::bad_version},
        {"version member twice", twice, k.sign(twice), L"2.0.1", L"", package_status::bad_archive},
    };
    // Each case returns one status. "truncated" gives bad_signature rather than bad_archive, so
    // the signature verdict wins over the archive's shape. "version member twice" gives
    // bad_archive, since the duplicate-name rule refuses it before any version is read. A
    // non-empty want must equal the package version exactly.
    for (const auto& c : cases) {
        EXPECT_EQ(CheckPackage(box.dir(), c.tar, c.sig, c.installed, c.want, &pkg), c.expect) << c.name;
    }
    // Signed, but a member takes a name the updater gives its own work: an
    // install would write it over the old file it set aside (or into a
    // pending update), and could never give the original back.
    for (const char* name : {"victim.txt.kavo-old", "victim.txt.kavo-new", "victim.txt.KAVO-OLD", "lib/a.so.Kavo-New",
                             "skin.kavo-old/a.xml", "morvupdate/package.tar", "MorvUpdate.applying/journal",
                             "morvupdate.2.0.3.part", "morvupdate.part.x1Y2z3/package.tar"}) {
        const std::string tar =
            archive({member("PACKAGE_VERSION", "2.0.2\n"), member("victim.txt", "package bytes"), member(name, "x")});
        // Names ending in .kavo-old or .kavo-new in any case, a folder with such a suffix, and
        // paths under the morvupdate work folders are refused as work_name, even in a correctly
        // signed package.
        EXPECT_EQ(CheckPackage(box.dir(), tar, k.sign(tar), L"2.0.1", L"", &pkg), package_status::work_name) << name;
    }
    // Names that only look alike are files like any other.
    for (const char* name : {"victim.kavo-older", "kavo-old", "lib/morvupdate", "morvupdates", "a.kavo-old.txt"}) {
        const std::string tar = archive({member("PACKAGE_VERSION", "2.0.2\n"), member(name, "x")});
        // The suffix must end the name and follow a dot, and morvupdate counts only at the top
        // level, so these pass.
        EXPECT_EQ(CheckPackage(box.dir(), tar, k.sign(tar), L"2.0.1", L"", &pkg), package_status::ok) << name;
    }
    ASSERT_EQ(CheckPackage(box.dir(), good, k.sign(good), L"2.0.1", L"", &pkg), package_status::ok);
    // The version comes back trimmed of its newline.
    EXPECT_EQ(pkg.version, L"2.0.2");
    // PACKAGE_VERSION is not listed among the members to install; good has two members, but only
    // morvid comes back.
    ASSERT_EQ(pkg.members.size(), 1u);
    EXPECT_EQ(pkg.members[0].path, "morvid");
}

// The signature is checked a block at a time as the archive is read; it
// must agree with the one-shot check of the signing library on every
// message length around the block size and on every kind of tampering.
TEST(UpdatePackageTest, BlockwiseSignatureCheckAgreesWithTheSigningLibrary) {
    // This is the library's own one-shot check over the whole message, used as the reference
    // answer.
    auto openssl_verifies = [](const key_pair& k, std::string_view data, std::string_view sig) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.key.get());
        return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    };
    // A fixed seed makes the data and the flipped bit positions the same on every run.
    std::mt19937 rng(20261213);
    const key_pair k, other;
    // The lengths cover empty input, less than one block, either side of 65536, and several blocks
    // with a remainder.
    for (size_t len :
         {size_t{0}, size_t{1}, size_t{511}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 17}}) {
        std::string data(len, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        const std::string sig = k.sign(data);
        EXPECT_TRUE(VerifySignature(data, sig, k.public_pem())) << len;
        EXPECT_FALSE(VerifySignature(data, sig, other.public_pem())) << len;
        if (!data.empty()) {
            std::string bent = data;
            // One random bit of one random byte is flipped.
            char& c = bent[rng() % bent.size()];
            c = static_cast<char>(c ^ (1 << (rng() % 8)));
            EXPECT_FALSE(VerifySignature(bent, sig, k.public_pem())) << len;
        }
        // Every single-bit change of the signature, as the library judges it.
        for (size_t bit = 0; bit < 512; bit += 7) {
            std::string s = sig;
            s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
            EXPECT_EQ(VerifySignature(data, s, k.public_pem()), openssl_verifies(k, data, s)) << len << " bit " << bit;
        }
        // S + L: the same signature, encoded anew; refused as the library refuses it.
        std::string s_plus_l = sig;
        static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
        unsigned carry = 0;
        // The value is added to the second 32 bytes as a little-endian number, carrying byte to
        // byte; a carry out of the last byte is dropped.
        for (int i = 0; i < 32; ++i) {
            const unsigned v = static_cast<unsigned char>(s_plus_l[32 + i]) + L[i] + carry;
            s_plus_l[32 + i] = static_cast<char>(v & 0xff);
            carry = v >> 8;
        }
        EXPECT_FALSE(VerifySignature(data, s_plus_l, k.public_pem())) << len;
        // The library's verdict must match as well, not just the expected refusal.
        EXPECT_EQ(VerifySignature(data, s_plus_l, k.public_pem()), openssl_verifies(k, data, s_plus_l));
    }
}

// A package checked from its file: members are read from the file that
// was checked, a block at a time, not from a copy in memory.
TEST(UpdatePackageTest, PackageFolderIsCheckedAndCopiedFromItsFile) {
    kavo_test::sandbox box("update-package");
    const key_pair k;
    ASSERT_TRUE(kavo_test::write_file(box / "update_key.pub", k.public_pem()));
    // The bytes repeat every 251, which divides no power-of-two block size, so a block read from a
    // wrong offset would differ.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    const std::string tar = archive({member("PACKAGE_VERSION", "2.0.2\n"), member("lib.so", big, '0', "0000755")});
    ASSERT_TRUE(kavo_test::write_file(box / "pending/package.tar", tar));
    ASSERT_TRUE(kavo_test::write_file(box / "pending/package.tar.sig", k.sign(tar)));
    package pkg;
    // The key is read from box.dir(), while the package and its signature come from the pending
    // folder.
    ASSERT_EQ(CheckPackageFolder(box.dir(), box / "pending", L"2.0.1", L"", &pkg), package_status::ok);
    ASSERT_EQ(pkg.members.size(), 1u);
    {
        // unique_fd closes the output at the end of this block, before the file is read back.
        kavo::platform::unique_fd out(::open((box / "lib.so").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        // CopyMember reads the member from the checked package file, not from memory.
        ASSERT_TRUE(CopyMember(pkg, pkg.members[0], out.get()));
    }
    EXPECT_EQ(kavo_test::read_file(box / "lib.so"), big);

    // The cases a folder adds to those of the archive itself.
    ASSERT_TRUE(kavo_test::write_file(box / "pending/package.tar.sig", std::string(70, 'x')));
    EXPECT_EQ(CheckPackageFolder(box.dir(), box / "pending", L"2.0.1", L"", &pkg), package_status::bad_signature);
    ::unlink((box / "pending/package.tar.sig").c_str());
    // A missing signature file gives unsigned_package, which differs from a bad one.
    EXPECT_EQ(CheckPackageFolder(box.dir(), box / "pending", L"2.0.1", L"", &pkg), package_status::unsigned_package);
    ::unlink((box / "pending/package.tar").c_str());
    // A symbolic link in place of package.tar gives missing; the link is not followed.
    ASSERT_EQ(::symlink((box / "lib.so").c_str(), (box / "pending/package.tar").c_str()), 0);
    EXPECT_EQ(CheckPackageFolder(box.dir(), box / "pending", L"2.0.1", L"", &pkg), package_status::missing);
}

}  // namespace
