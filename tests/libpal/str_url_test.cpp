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

TEST(StrUrlParse, HostAndPortWithDefaultPath) {
    parsed p("udp://10.0.0.5:514");
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.parts.scheme, "udp");
    EXPECT_STREQ(p.parts.host, "10.0.0.5");
    EXPECT_EQ(p.parts.port, 514);
    EXPECT_STREQ(p.parts.path, "/");
    EXPECT_STREQ(p.parts.user, "");
    EXPECT_STREQ(p.parts.passwd, "");
    EXPECT_STREQ(p.parts.query, "");
    EXPECT_STREQ(p.parts.fragment, "");
    EXPECT_EQ(p.parts.text, p.area.data());
}

TEST(StrUrlParse, Ipv6LiteralWithEveryPart) {
    parsed p("tcp://[::1]:601/x?y#z");
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.parts.scheme, "tcp");
    EXPECT_STREQ(p.parts.host, "::1");
    EXPECT_EQ(p.parts.port, 601);
    EXPECT_STREQ(p.parts.path, "/x");
    EXPECT_STREQ(p.parts.query, "y");
    EXPECT_STREQ(p.parts.fragment, "z");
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

TEST(StrUrlParse, UserAndPassword) {
    parsed p("http://alice:s3cret@proxy.local:3128/");
    EXPECT_STREQ(p.parts.user, "alice");
    EXPECT_STREQ(p.parts.passwd, "s3cret");
    EXPECT_STREQ(p.parts.host, "proxy.local");
    EXPECT_EQ(p.parts.port, 3128);
}

TEST(StrUrlParse, UserWithoutPassword) {
    parsed p("socks5://bob@h");
    EXPECT_STREQ(p.parts.user, "bob");
    EXPECT_STREQ(p.parts.passwd, "");
    EXPECT_STREQ(p.parts.host, "h");
}

TEST(StrUrlParse, AtSignInPathIsNotCredentials) {
    parsed p("http://host/a@b");
    EXPECT_STREQ(p.parts.user, "");
    EXPECT_STREQ(p.parts.host, "host");
    EXPECT_STREQ(p.parts.path, "/a@b");
}

TEST(StrUrlParse, TripleSlashGetsNameScheme) {
    parsed p("///server:99/pipe");
    EXPECT_STREQ(p.parts.scheme, "name");
    EXPECT_STREQ(p.parts.host, "server");
    EXPECT_EQ(p.parts.port, 99);
    EXPECT_STREQ(p.parts.path, "/pipe");
}

TEST(StrUrlParse, WindowsPathIsFileWithQuery) {
    parsed p("C:\\logs\\x.log?y");
    EXPECT_STREQ(p.parts.scheme, "file");
    EXPECT_STREQ(p.parts.path, "C:/logs/x.log");
    EXPECT_STREQ(p.parts.query, "y");
    EXPECT_STREQ(p.parts.host, "");
    EXPECT_EQ(p.parts.port, 0);
}

TEST(StrUrlParse, FileWithoutQuery) {
    parsed p("/var/log/a.log");
    EXPECT_STREQ(p.parts.scheme, "file");
    EXPECT_STREQ(p.parts.path, "/var/log/a.log");
    EXPECT_STREQ(p.parts.query, "");
    EXPECT_STREQ(p.parts.fragment, "");
}

TEST(StrUrlParse, TrimsBlanksAndQuotes) {
    parsed p(" \t\"' udp://h:7 '\"\n");
    EXPECT_STREQ(p.parts.scheme, "udp");
    EXPECT_STREQ(p.parts.host, "h");
    EXPECT_EQ(p.parts.port, 7);
}

TEST(StrUrlParse, BackslashesBecomeSlashes) {
    parsed p("tcp:\\\\h:5\\a\\b");
    EXPECT_STREQ(p.parts.scheme, "tcp");
    EXPECT_STREQ(p.parts.host, "h");
    EXPECT_STREQ(p.parts.path, "/a/b");
}

TEST(StrUrlParse, HostStopsAtSpecialBytes) {
    EXPECT_STREQ(parsed("udp://h&x").parts.host, "h");
    EXPECT_STREQ(parsed("udp://h?q").parts.host, "h");
    EXPECT_STREQ(parsed("udp://h?q").parts.query, "q");
    EXPECT_STREQ(parsed("udp://h x").parts.host, "h");
    EXPECT_STREQ(parsed("udp://h x").parts.path, "x") << "white space before the path is skipped";
}

TEST(StrUrlParse, MissingPortDigitsGiveZero) {
    parsed p("udp://h:/p");
    EXPECT_EQ(p.parts.port, 0);
    EXPECT_STREQ(p.parts.path, "/p");
}

TEST(StrUrlParse, LongPortRunDoesNotOverflow) {
    parsed p("udp://h:99999999999999999999/p");
    EXPECT_GE(p.parts.port, 0);
    EXPECT_STREQ(p.parts.path, "/p") << "the whole digit run is consumed";
}

TEST(StrUrlParse, UnclosedBracketTakesRest) {
    parsed p("tcp://[::1");
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.parts.host, "::1");
    EXPECT_STREQ(p.parts.path, "/");
}

TEST(StrUrlParse, QueryLeadingMarksAndBlanksSkipped) {
    parsed p("http://h/p?? \tq=1#f");
    EXPECT_STREQ(p.parts.query, "q=1");
    EXPECT_STREQ(p.parts.fragment, "f");
}

TEST(StrUrlParse, FragmentWithoutQueryIsKept) {
    parsed p("http://h/p#frag");
    EXPECT_STREQ(p.parts.path, "/p");
    EXPECT_STREQ(p.parts.query, "");
    EXPECT_STREQ(p.parts.fragment, "frag");
}

TEST(StrUrlParse, EmptyUrlIsEmptyFile) {
    parsed p("");
    ASSERT_EQ(p.rc, 0);
    EXPECT_STREQ(p.parts.scheme, "file");
    EXPECT_STREQ(p.parts.path, "");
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
