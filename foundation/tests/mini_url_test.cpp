#include "foundation/mini_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Case rows name only the fields that differ from the defaults below.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct UrlCase {
    std::wstring url;
    bool ok = true;
    int32_t index = mini_url::kHttp;
    uint16_t port = 80;
    std::wstring host;
    std::wstring path = L"/";
    std::wstring extra;
    std::wstring user;
    std::wstring password;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    const std::wstring& u = c.url;
    *os << std::string(u.begin(), u.begin() + static_cast<long>(std::min<size_t>(u.size(), 80)));
}

std::vector<UrlCase> Cases() {
    return {
        // Ordinary web addresses and their default ports.
        {.url = L"http://www.example.test:8080/dir/file.html?a=1&b=2",
         .port = 8080,
         .host = L"www.example.test",
         .path = L"/dir/file.html",
         .extra = L"?a=1&b=2"},
        {.url = L"http://host.test", .host = L"host.test"},
        {.url = L"http://host.test/", .host = L"host.test"},
        {.url = L"https://host.test/x", .index = mini_url::kHttps, .port = 443, .host = L"host.test", .path = L"/x"},
        {.url = L"socks://proxy.test", .index = mini_url::kSocks, .port = 1080, .host = L"proxy.test"},
        {.url = L"ftp://f.test/pub/", .index = mini_url::kFtp, .port = 21, .host = L"f.test", .path = L"/pub/"},
        {.url = L"gopher://g.test", .index = mini_url::kGopher, .port = 70, .host = L"g.test"},
        // Scheme names are exact; unknown ones are kept with no default port.
        {.url = L"HTTP://host.test/", .index = -1, .port = 0, .host = L"host.test"},
        {.url = L"qvtp://seed.test/a", .index = -1, .port = 0, .host = L"seed.test", .path = L"/a"},
        {.url = L"qvtp://seed.test:8000/a/", .index = -1, .port = 8000, .host = L"seed.test", .path = L"/a/"},
        // File URLs: everything after "//" is path, "?" and "#" included; port 0.
        {.url = L"file:///C:/dir/a.txt", .index = mini_url::kFile, .port = 0, .path = L"/C:/dir/a.txt"},
        {.url = L"file://x/a?b#c", .index = mini_url::kFile, .port = 0, .path = L"x/a?b#c"},
        {.url = L"file:", .index = mini_url::kFile, .port = 0},
        // news and mailto never carry a port.
        {.url = L"mailto:joe@mail.test", .index = mini_url::kMailto, .port = 0, .host = L"mail.test", .user = L"joe"},
        {.url = L"mailto://joe@mail.test", .ok = false},
        {.url = L"news://n.test:119/", .index = mini_url::kNews, .port = 0, .host = L"n.test"},
        // User and password.
        {.url = L"http://user:pw@host.test:81/p",
         .port = 81,
         .host = L"host.test",
         .path = L"/p",
         .user = L"user",
         .password = L"pw"},
        {.url = L"http://user:@host.test/", .host = L"host.test", .user = L"user"},
        {.url = L"http://user@host.test/", .host = L"host.test", .user = L"user"},
        {.url = L"http://u:p?x#y@host.test/", .host = L"host.test", .user = L"u", .password = L"p?x#y"},
        {.url = L"http://a@b@c.test/", .ok = false},
        {.url = L"http://a:b@c:d@e.test/", .ok = false},
        {.url = L"http://a@b:c@d.test/", .ok = false},
        // Port text: leading digits count, the rest (a query too) is dropped.
        {.url = L"http://host.test:8080?q=1", .port = 8080, .host = L"host.test"},
        {.url = L"http://host.test:80abc/x", .host = L"host.test", .path = L"/x"},
        {.url = L"http://host.test:/p", .host = L"host.test", .path = L"/p"},
        {.url = L"http://host.test:65535/", .port = 65535, .host = L"host.test"},
        {.url = L"http://host.test:65616/", .ok = false},
        {.url = L"http://host.test:99999999999999999999999/", .ok = false},
        // Path and extra.
        {.url = L"http://h.test/p#f?x", .host = L"h.test", .path = L"/p", .extra = L"#f?x"},
        {.url = L"http://h.test?", .host = L"h.test", .extra = L"?"},
        {.url = L"http://h.test?a/b", .host = L"h.test", .extra = L"?a/b"},
        {.url = L"http:/abs/path", .path = L"/abs/path"},
        {.url = L"http:///abs", .path = L"/abs"},
        {.url = L"http:", .path = L"/"},
        // The text ends at the NUL.
        // NOLINTNEXTLINE(bugprone-string-literal-with-embedded-nul)
        {.url = L"http://h.test/a\0/b", .host = L"h.test", .path = L"/a"},
        // Without a ":" before the first "/" or "?" there is no scheme.
        {.url = L"host.test/path", .ok = false},
        {.url = L"host.test", .ok = false},
        {.url = L"/a:b", .ok = false},
        {.url = L"a?b:c", .ok = false},
        {.url = L"", .ok = false},
    };
}

// Cases at the length limits, one character inside and one past each.
std::vector<UrlCase> LimitCases() {
    const auto n = [](size_t count, wchar_t c = L'a') { return std::wstring(count, c); };
    std::vector<UrlCase> cases;
    cases.push_back({.url = n(2053) + L"://h/", .index = -1, .port = 0, .host = L"h"});
    cases.push_back({.url = n(2054) + L"://h/", .ok = false});
    cases.push_back({.url = L"http://" + n(2052), .host = n(2052)});
    cases.push_back({.url = L"http://" + n(2053), .ok = false});
    cases.push_back({.url = L"http://" + n(2053) + L"/", .host = n(2053)});
    cases.push_back({.url = L"http://" + n(2054) + L"/", .ok = false});
    cases.push_back({.url = L"http://" + n(2053) + L":1/", .port = 1, .host = n(2053)});
    cases.push_back({.url = L"http://" + n(2054) + L":1/", .ok = false});
    cases.push_back({.url = L"http://" + n(2053) + L"@h/", .host = L"h", .user = n(2053)});
    cases.push_back({.url = L"http://" + n(2054) + L"@h/", .ok = false});
    cases.push_back({.url = L"http://u:" + n(128) + L"@h/", .host = L"h", .user = L"u", .password = n(128)});
    cases.push_back({.url = L"http://u:" + n(129) + L"@h/", .ok = false});
    cases.push_back({.url = L"http://h:8" + n(127, L'x') + L"/", .port = 8, .host = L"h"});
    cases.push_back({.url = L"http://h:8" + n(128, L'x') + L"/", .ok = false});
    cases.push_back({.url = L"http://h/" + n(2052), .host = L"h", .path = L"/" + n(2052)});
    cases.push_back({.url = L"http://h/" + n(2053), .ok = false});
    cases.push_back({.url = L"http://h/?" + n(2052), .host = L"h", .extra = L"?" + n(2052)});
    cases.push_back({.url = L"http://h/?" + n(2053), .ok = false});
    cases.push_back({.url = L"file://" + n(2053), .index = mini_url::kFile, .port = 0, .path = n(2053)});
    cases.push_back({.url = L"file://" + n(2054), .ok = false});
    // A very long URL fails cleanly rather than overrunning anything.
    cases.push_back({.url = L"http://" + n(100000, L':'), .ok = false});
    return cases;
}

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, SplitsIntoParts) {
    const UrlCase& c = GetParam();
    mini_url url;
    // Leftovers of an earlier parse must not survive into the next one.
    ASSERT_TRUE(url.Parse(L"ftp://olduser:oldpw@old.test:2121/old?x"));
    ASSERT_EQ(url.Parse(c.url), c.ok);
    if (!c.ok) {
        // A failed parse leaves the cleared state.
        EXPECT_EQ(url.scheme_index, -1);
        EXPECT_EQ(url.port, 80);
        EXPECT_EQ(url.scheme(), L"");
        EXPECT_EQ(url.GetHost(), L"");
        EXPECT_EQ(url.get_path(), L"");
        EXPECT_EQ(url.get_extra(), L"");
        EXPECT_EQ(url.user(), L"");
        EXPECT_EQ(url.password(), L"");
        return;
    }
    EXPECT_EQ(url.scheme_index, c.index);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.GetHost(), c.host);
    EXPECT_EQ(url.get_path(), c.path);
    EXPECT_EQ(url.get_extra(), c.extra);
    EXPECT_EQ(url.user(), c.user);
    EXPECT_EQ(url.password(), c.password);
    EXPECT_EQ(c.url.substr(0, url.scheme().size() + 1), url.scheme() + L":");
}

INSTANTIATE_TEST_SUITE_P(Table, UrlParse, ::testing::ValuesIn(Cases()));
INSTANTIATE_TEST_SUITE_P(Limits, UrlParse, ::testing::ValuesIn(LimitCases()));

TEST(MiniUrl, ConstructedClearedAndSchemeStates) {
    mini_url url;
    EXPECT_EQ(url.scheme(), L"http");
    EXPECT_EQ(url.scheme_index, mini_url::kHttp);
    EXPECT_EQ(url.port, 80);

    url.SetScheme(L"socks");
    EXPECT_EQ(url.scheme_index, mini_url::kSocks);
    EXPECT_EQ(url.port, 1080);
    url.SetScheme(L"Socks");
    EXPECT_EQ(url.scheme_index, -1);
    EXPECT_EQ(url.port, 0);

    url.SetHost(L"h.test");
    url.Clear();
    EXPECT_EQ(url.GetHost(), L"");
    EXPECT_EQ(url.scheme(), L"");
    EXPECT_EQ(url.scheme_index, -1);
    EXPECT_EQ(url.port, 80);
}

}  // namespace
