#include "libpal/string/str_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "str_log_capture.h"

namespace {

struct parsed {
    url_parts parts{};
    std::vector<char> area = std::vector<char>(URL_TEXT_SIZE, '#');
    int rc = -1;
    explicit parsed(const std::string &url) { rc = str_url_parse(&parts, area.data(), url.c_str()); }
};

bool inside_area(const parsed &p, const char *s) {
    return s >= p.area.data() && s < p.area.data() + URL_TEXT_SIZE;
}

}  // namespace

// Every field of the parse, one row per URL form.
struct url_case {
    const char *url, *scheme, *user, *passwd, *host;
    int port;
    const char *path, *query, *fragment;
};

constexpr url_case URL_CASES[] = {
    {"udp://10.0.0.5:514", "udp", "", "", "10.0.0.5", 514, "/", "", ""},
    {"tcp://[::1]:601/x?y#z", "tcp", "", "", "::1", 601, "/x", "y", "z"},
    {"http://alice:s3cret@proxy.local:3128/", "http", "alice", "s3cret", "proxy.local", 3128, "/", "", ""},
    {"socks5://bob@h", "socks5", "bob", "", "h", 0, "/", "", ""},
    // '@' after the host is part of the path, not credentials.
    {"http://host/a@b", "http", "", "", "host", 0, "/a@b", "", ""},
    {"///server:99/pipe", "name", "", "", "server", 99, "/pipe", "", ""},
    {"C:\\logs\\x.log?y", "file", "", "", "", 0, "C:/logs/x.log", "y", ""},
    {"/var/log/a.log", "file", "", "", "", 0, "/var/log/a.log", "", ""},
    {" \t\"' udp://h:7 '\"\n", "udp", "", "", "h", 7, "/", "", ""},
    {"tcp:\\\\h:5\\a\\b", "tcp", "", "", "h", 5, "/a/b", "", ""},
    {"udp://h&x", "udp", "", "", "h", 0, "&x", "", ""},
    {"udp://h?q", "udp", "", "", "h", 0, "/", "q", ""},
    // White space before the path is skipped.
    {"udp://h x", "udp", "", "", "h", 0, "x", "", ""},
    {"udp://h:/p", "udp", "", "", "h", 0, "/p", "", ""},
    {"tcp://[::1", "tcp", "", "", "::1", 0, "/", "", ""},
    {"http://h/p?? \tq=1#f", "http", "", "", "h", 0, "/p", "q=1", "f"},
    {"http://h/p#frag", "http", "", "", "h", 0, "/p", "", "frag"},
    {"", "file", "", "", "", 0, "", "", ""},
};

TEST(StrUrlParse, EveryFieldOfEachForm) {
    for (const url_case &c : URL_CASES) {
        parsed p(c.url);
        ASSERT_EQ(p.rc, 0) << c.url;
        EXPECT_EQ(p.parts.text, p.area.data()) << c.url;
        EXPECT_STREQ(p.parts.scheme, c.scheme) << c.url;
        EXPECT_STREQ(p.parts.user, c.user) << c.url;
        EXPECT_STREQ(p.parts.passwd, c.passwd) << c.url;
        EXPECT_STREQ(p.parts.host, c.host) << c.url;
        EXPECT_EQ(p.parts.port, c.port) << c.url;
        EXPECT_STREQ(p.parts.path, c.path) << c.url;
        EXPECT_STREQ(p.parts.query, c.query) << c.url;
        EXPECT_STREQ(p.parts.fragment, c.fragment) << c.url;
    }
}

TEST(StrUrlParse, PiecesFollowOneAnotherInTheArea) {
    parsed p("tcp://u:pw@h:1/p?q#f");
    ASSERT_EQ(p.rc, 0);
    const char *expect = "tcp\0u\0pw\0h\0/p\0q\0f\0";
    EXPECT_EQ(std::string(p.area.data(), 18), std::string(expect, 18));
    for (const char *s : {p.parts.scheme, p.parts.user, p.parts.passwd, p.parts.host, p.parts.path,
                          p.parts.query, p.parts.fragment})
        EXPECT_TRUE(inside_area(p, s));
    EXPECT_EQ(p.area[100], '\0') << "the area is cleared first";
}

TEST(StrUrlParse, LongPortRunDoesNotOverflow) {
    parsed p("udp://h:99999999999999999999/p");
    EXPECT_GE(p.parts.port, 0);
    EXPECT_STREQ(p.parts.path, "/p") << "the whole digit run is consumed";
}

TEST(StrUrlParse, OverlongFileUrlIsCutToTheArea) {
    std::string url(5000, 'a');
    url += '?';
    url += std::string(5000, 'b');
    parsed p(url);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(std::string(p.parts.path), std::string(5000, 'a'));
    std::string query(p.parts.query);
    EXPECT_LT(query.size(), 3192u);
    EXPECT_GT(query.size(), 3000u);
    EXPECT_TRUE(inside_area(p, p.parts.fragment));
    EXPECT_STREQ(p.parts.fragment, "");
    EXPECT_EQ(p.area[URL_TEXT_SIZE - 1], '\0');
}

TEST(StrUrlParse, OverlongAuthorityUrlStaysInArea) {
    std::string url = "tcp://u:p@" + std::string(9000, 'h');
    parsed p(url);
    ASSERT_EQ(p.rc, 0);
    for (const char *s : {p.parts.scheme, p.parts.user, p.parts.passwd, p.parts.host, p.parts.path,
                          p.parts.query, p.parts.fragment})
        EXPECT_TRUE(inside_area(p, s));
    EXPECT_EQ(std::string(p.parts.host).size(), URL_TEXT_SIZE - 1 - std::string("tcp://u:p@").size());
}

TEST(StrUrlParse, NullArgumentsFail) {
    url_parts parts{};
    char area[URL_TEXT_SIZE];
    str_log_capture log;
    EXPECT_EQ(str_url_parse(nullptr, area, "udp://h"), -1);
    EXPECT_EQ(str_url_parse(&parts, nullptr, "udp://h"), -1);
    EXPECT_EQ(str_url_parse(&parts, area, nullptr), -1);
    EXPECT_EQ(url_parser_imp(nullptr, "udp://h"), -1);
    EXPECT_LOGGED(log.take(), "assert failed");
}

TEST(StrUrlSteps, NullArgumentsReportTheirExpression) {
    char area[64];
    url_out out{area, area + sizeof area};
    char *a = nullptr, *b = nullptr;
    str_log_capture log;
    EXPECT_EQ(str_url_parse_passwd(&out, &a, &b, nullptr), nullptr);
    EXPECT_EQ(str_url_parse_host(&out, nullptr, "h"), nullptr);
    EXPECT_EQ(str_url_parse_path(&out, &a, nullptr), nullptr);
    EXPECT_EQ(str_url_parse_query(&out, nullptr, "?q"), nullptr);
    EXPECT_EQ(str_url_parse_host(nullptr, &a, "h"), nullptr);
    std::string text = log.take();
    EXPECT_LOGGED(text, "expr[user && passwd && p]: assert failed");
    EXPECT_LOGGED(text, "expr[host && p]: assert failed");
    EXPECT_LOGGED(text, "expr[path && p]: assert failed");
    EXPECT_LOGGED(text, "expr[query && p]: assert failed");
}

TEST(StrUrlSteps, EachStepReturnsWhereItStopped) {
    char area[64];
    url_out out{area, area + sizeof area};
    char *user, *passwd, *host, *path, *query;
    const char *in = "me:pw@h/p?q#f";
    const char *p = str_url_parse_passwd(&out, &user, &passwd, in);
    EXPECT_EQ(p, in + 6);
    EXPECT_STREQ(user, "me");
    EXPECT_STREQ(passwd, "pw");
    p = str_url_parse_host(&out, &host, p);
    EXPECT_STREQ(host, "h");
    EXPECT_STREQ(p, "/p?q#f");
    p = str_url_parse_path(&out, &path, p);
    EXPECT_STREQ(path, "/p");
    EXPECT_STREQ(p, "?q#f");
    p = str_url_parse_query(&out, &query, p);
    EXPECT_STREQ(query, "q");
    EXPECT_STREQ(p, "#f");
}

TEST(StrUrlSteps, QueryAdvancesToMark) {
    char area[64];
    url_out out{area, area + sizeof area};
    char *query;
    const char *p = str_url_parse_query(&out, &query, "junk?a=1#x");
    EXPECT_STREQ(query, "a=1");
    EXPECT_STREQ(p, "#x");
}

TEST(StrUrlSteps, FullAreaGivesEmptyPieces) {
    char area[4];
    url_out out{area, area + sizeof area};
    char *host, *path;
    str_url_parse_host(&out, &host, "abcdef");
    EXPECT_STREQ(host, "abc");
    str_url_parse_path(&out, &path, "/x");
    EXPECT_STREQ(path, "");
    EXPECT_EQ(out.pos, area + sizeof area);
}
