/*
 * Checks how play_address::parse splits a play address into its scheme, direct flag, info hash and
 * name, and which error it reports when the text is malformed. One table covers both good and
 * broken addresses: parse still returns whatever pieces it could read, so every accessor is
 * checked on every row. A second table checks how UrlAt and ResServerUrl join an address to a
 * server given either as a full URL or as host:port. The last test checks is_hex40, the
 * forty-digit hex check that info hashes must pass.
 */
#include "service/play_address.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/text.h"

namespace {

const std::wstring H = L"0123456789abcdef0123456789abcdef01234567";
const std::wstring HU = L"0123456789ABCDEF0123456789ABCDEF01234567";

TEST(PlayAddress, ReadsEachPieceOnceAndSaysWhatIsWrong) {
    struct row {
        std::wstring text;
        kavo::error error;
        std::wstring scheme;
        bool direct;
        std::wstring hash;
        std::wstring name;
    };
    // The name alone is kMaxLength characters, so with the rest of the address added the whole
    // text is too long. The pieces are still read.
    const std::wstring long_name(play_address::kMaxLength, L'x');
    const row rows[] = {
        // Well formed.
        {L"qvtp://ab|" + H + L"|movie", {}, L"qvtp", false, H, L"movie"},
        {L"QVTP://ab|" + HU + L"|Movie", {}, L"QVTP", false, HU, L"Movie"},
        {L"QvTp://ab|" + H + L"|movie", {}, L"QvTp", false, H, L"movie"},
        {L"qvtp://127.0.0.1:9/ab|" + H + L"|movie", {}, L"qvtp", true, H, L"movie"},
        {L"qvtp://ab|" + H + L"|movie/", {}, L"qvtp", false, H, L"movie/"},
        {L"qvtp://ab|" + H + L"|", {}, L"qvtp", false, H, L""},
        {L"qvtp://ab|" + H + L"|my movie.mkv", {}, L"qvtp", false, H, L"my movie.mkv"},
        {L"qvtp://ab|" + H + L"|a|b", {}, L"qvtp", false, H, L"a|b"},
        // Broken: the pieces found are still read as they always were.
        {L"", play_address_errc::empty, L"", false, L"", L""},
        // Less one trailing "/", this has no "://" left.
        {L"qvtp://", play_address_errc::no_fields, L"", true, L"", L""},
        {L"qvtp://ab", play_address_errc::no_fields, L"qvtp", false, L"", L""},
        {L"qvtp://ab|" + H, play_address_errc::no_fields, L"qvtp", false, L"", L""},
        {L"http://ab|" + H + L"|movie", play_address_errc::not_qvtp, L"http", false, H, L"movie"},
        {L"ab|" + H + L"|movie", play_address_errc::not_qvtp, L"", false, H, L"movie"},
        {L"qvtp:/ab|" + H + L"|movie", play_address_errc::not_qvtp, L"", true, H, L"movie"},
        {L" qvtp://ab|" + H + L"|movie", play_address_errc::not_qvtp, L" qvtp", false, H, L"movie"},
        {L"qvtp://ab|" + H.substr(1) + L"|movie", play_address_errc::bad_info_hash, L"qvtp", false, L"", L"movie"},
        {L"qvtp://ab|" + std::wstring(38, L'.') + L"zz|movie", play_address_errc::bad_info_hash, L"qvtp", false, L"",
         L"movie"},
        {L"qvtp://ab| " + H.substr(1) + L"|movie", play_address_errc::bad_info_hash, L"qvtp", false, L"", L"movie"},
        // Escapes are not decoded: "%7c" separates nothing.
        {L"qvtp://ab%7c" + H + L"%7cmovie", play_address_errc::no_fields, L"qvtp", false, L"", L""},
        {L"qvtp://ab|%30" + H.substr(3) + L"|movie", play_address_errc::bad_info_hash, L"qvtp", false, L"", L"movie"},
        {L"qvtp://ab|" + H + L"|" + long_name, play_address_errc::too_long, L"qvtp", false, H, long_name},
    };
    // The loop checks every accessor on every row, including the broken ones, because parse keeps
    // whatever pieces it managed to read.
    for (const auto& r : rows) {
        SCOPED_TRACE(to_ansi(r.text.substr(0, 80)));
        const play_address a = play_address::parse(r.text);
        EXPECT_EQ(a.error().code, r.error.code) << a.error().message();
        EXPECT_EQ(a.given(), r.text);
        EXPECT_EQ(a.scheme(), r.scheme);
        EXPECT_EQ(a.direct(), r.direct);
        EXPECT_EQ(a.info_hash(), r.hash);
        EXPECT_EQ(a.name(), r.name);
        EXPECT_EQ(a.text(), r.text.ends_with(L"/") ? r.text.substr(0, r.text.size() - 1) : r.text);
        // Only the empty and no_fields errors leave an address without fields. The other errors
        // still have them.
        EXPECT_EQ(a.has_fields(), r.error != play_address_errc::no_fields && r.error != play_address_errc::empty);
    }
}

TEST(PlayAddress, UrlsJoinTheAddressWithTheServersHostAndPortAndTheSchemeOnce) {
    struct row {
        std::wstring address, server;
        std::wstring at;  // empty: not a server UrlAt is given
        std::wstring res_server;
    };
    // The server's own scheme is replaced by the address's scheme. A server URL with no port gets
    // :80. Rows with an empty at only check ResServerUrl.
    const row rows[] = {
        {L"qvtp://ab|h|m", L"http://gate.kavo.invalid:8095/", L"qvtp://gate.kavo.invalid:8095/ab|h|m",
         L"qvtp://gate.kavo.invalid:8095/ab|h|m"},
        {L"qvtp://ab|h|m", L"http://gate.kavo.invalid/", L"qvtp://gate.kavo.invalid:80/ab|h|m",
         L"qvtp://gate.kavo.invalid:80/ab|h|m"},
        // A gate lists resource servers as host:port; the scheme is added.
        {L"qvtp://ab|h|m", L"127.0.0.1:8080", L"", L"qvtp://127.0.0.1:8080/ab|h|m"},
        {L"QVTP://ab|h|m/", L"127.0.0.1:8080", L"", L"QVTP://127.0.0.1:8080/ab|h|m"},
        // A direct address is its own server, given as a full URL: the
        // scheme is not written twice.
        {L"qvtp://127.0.0.1:9/ab|h|m", L"qvtp://127.0.0.1:9/ab|h|m", L"qvtp://127.0.0.1:9/127.0.0.1:9/ab|h|m",
         L"qvtp://127.0.0.1:9/127.0.0.1:9/ab|h|m"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(to_ansi(r.address + L" at " + r.server));
        const play_address a = play_address::parse(r.address);
        if (!r.at.empty()) {
            EXPECT_EQ(a.UrlAt(r.server), r.at);
        }
        EXPECT_EQ(a.ResServerUrl(r.server), r.res_server);
    }
}

TEST(PlayAddress, HexCheckTakesExactlyFortyDigitsOfEitherCase) {
    EXPECT_TRUE(is_hex40(H));
    EXPECT_TRUE(is_hex40(HU));
    // The check accepts narrow strings as well as wide ones.
    EXPECT_TRUE(is_hex40(to_ansi(H)));
    // The rejects are 39 digits, 41 digits, a non-hex 'g', forty spaces and the empty string.
    for (const std::wstring& bad : {H.substr(1), H + L"0", H.substr(1) + L"g", std::wstring(40, L' '), std::wstring()})
        EXPECT_FALSE(is_hex40(bad)) << to_ansi(bad);
}

}  // namespace
