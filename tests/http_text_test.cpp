/*
 * Checks the text handling behind an HTTP server with plain function calls and no socket: request
 * targets, byte ranges, credentials, Host and Origin checks, JSON, answer headers and raw request
 * heads. The usual shape is a local table of inputs and expected results, walked by a loop that
 * calls one function per row and puts the row's input in the failure trace. The range tests send
 * their tables through one shared checker. Tests share no state, so rows and tests can be added or
 * reordered freely. Where refused input differs from an empty result, the tables spell refusal as
 * nullptr or std::nullopt and the empty result as "".
 */
#include "http_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "errors.h"

using namespace vardeen;

namespace {

// ---------------------------------------------------------------- targets

TEST(HttpTarget, SplitsOriginAndAbsoluteForms) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: refused
    const char* query;
    const char* authority = nullptr;  // nullptr: origin form
  };
  // The fragment goes before the query is looked for, so "/a#frag?x=1" has an empty query: its "?"
  // lies behind the "#". The first "?" then splits, and later ones belong to the query. An
  // absolute target without a path gets "/". The scheme matches in any case while the authority
  // keeps its spelling, user part and port. A leading "/" settles on origin form even when a URL
  // follows it.
  const Case cases[] = {
      {"/", "/", ""},
      {"/a/b?x=1&y", "/a/b", "x=1&y"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/a#frag?x=1", "/a", ""},
      {"/a?x=1#frag", "/a", "x=1"},
      {"http://host:8080/p?q=1", "/p", "q=1", "host:8080"},
      {"https://host/p", "/p", "", "host"},
      {"http://host", "/", "", "host"},
      {"http://host?x", "/", "", "host"},
      {"HTTP://Host/p", "/p", "", "Host"},
      {"hTtPs://host/p#x", "/p", "", "host"},
      {"http:///p", "/p", "", ""},
      {"http://user@host/p", "/p", "", "user@host"},
      {"http://[::1]:8080/p", "/p", "", "[::1]:8080"},
      {"/http://host/p", "/http://host/p", ""},
      {"*", nullptr, nullptr},
      {"host:80", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"#/a", nullptr, nullptr},
      {"ftp://host/p", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = split_target(c.target);
    // A refused row has no query pointer either, so the comparisons below must not be reached for
    // it.
    if (!c.path) {
      EXPECT_FALSE(t);
      continue;
    }
    // ASSERT leaves the whole test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->query, c.query);
    EXPECT_EQ(t->authority, c.authority ? std::optional<std::string_view>(c.authority) : std::nullopt);
  }
}

// Escapes become bytes first, and the bytes are then checked as UTF-8, with U+FFFD put in for what
// is invalid. A "+" stays a plus here, unlike in a query. Decoding does not interpret its result:
// ".." and NUL come out as they are, so whoever turns the path into a file name has to expect
// both.
TEST(HttpTarget, PathDecoding) {
  struct Case {
    // std::string rather than const char*, since one expected value holds a NUL; its row passes
    // the length 7 to keep the ".png" after it.
    std::string raw;
    std::string decoded;
  };
  const Case cases[] = {
      {"/a+b%20c", "/a+b c"}, {"/%C3%A6ble", "/æble"},
      {"/%c3%a6", "/æ"},      {"/%e6", "/\xEF\xBF\xBD"},  // Latin-1 byte: not UTF-8
      {"/%zz%4", "/%zz%4"},                               // malformed escapes stay
      {"/%", "/%"},           {"/a%2", "/a%2"},
      {"/%2e%2E/x", "/../x"}, {"/x%00.png", std::string("/x\0.png", 7)},
      {"/\xC3\xA6", "/æ"},    {"/\xFF", "/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(decode_path(c.raw), c.decoded);
  }
}

TEST(HttpTarget, QueryParsing) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* raw;
    Map want;
  };
  // Pairs are cut at "&" and then at their first "=". In "a&b=&=c&&d=x=y", "a" and "b" have no
  // value and vanish, "=c" is kept under the empty key, "&&" adds nothing, and "d" gets "x=y". A
  // "+" must become a blank before the escapes are decoded: in "%C3%A6+%2B" the other order would
  // turn the escaped plus into a blank too.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}}},  // first value counts
      {"a=&a=2", {{"a", "2"}}},   // an empty value is dropped, not counted
      {"a&b=&=c&&d=x=y", {{"", "c"}, {"d", "x=y"}}},
      {"k=%C3%A6+%2B", {{"k", "æ +"}}},
      {"x=%ff", {{"x", "\xEF\xBF\xBD"}}},
      {"m+n=1", {{"m n", "1"}}},
      {"mac=52:54:00:12:34:56&platform=efi", {{"mac", "52:54:00:12:34:56"}, {"platform", "efi"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parse_query(c.raw), c.want);
  }
}

// ---------------------------------------------------------------- ranges

struct RangeCase {
  // The raw header value; an empty one stands for a request that asks for no range.
  std::string header;
  uint64_t size;
  // 206 for one usable range, 416 for a well-formed range that selects nothing, and 200 with the
  // whole resource when the header is absent or not understood.
  int status;
  uint64_t start;
  uint64_t length;
  // The last position is inclusive, start + length - 1: "bytes=-30" of 100 starts at 70, has
  // length 30 and reads "bytes 70-99/100". It is empty for a 200, and a 416 names the size alone.
  const char* content_range;
};

void check_ranges(const std::vector<RangeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.header + "\" of " + std::to_string(c.size));
    RangeAnswer r = resolve_range(c.header, c.size);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_range(), c.content_range);
    EXPECT_EQ(r.length, c.length);
    // A refused range has no meaningful start, so the 0 in those rows is only a filler. The length
    // is compared in every case and must be 0 for a 416.
    if (c.status != 416) {
      EXPECT_EQ(r.start, c.start);
    }
  }
}

// An end past the resource is cut to its last byte and a suffix longer than the resource means all
// of it, but a start at or past the size is refused. Several ranges in one header, a bare "-" and
// a capitalised unit are ignored and answered with the whole resource, not with an error.
TEST(HttpRange, TableOfAHundredByteResource) {
  check_ranges({
      {"", 100, 200, 0, 100, ""},
      {"bytes=0-", 100, 206, 0, 100, "bytes 0-99/100"},
      {"bytes=0-0", 100, 206, 0, 1, "bytes 0-0/100"},
      {"bytes=10-19", 100, 206, 10, 10, "bytes 10-19/100"},
      {"bytes=50-1000", 100, 206, 50, 50, "bytes 50-99/100"},
      {"bytes=-30", 100, 206, 70, 30, "bytes 70-99/100"},
      {"bytes=-1000", 100, 206, 0, 100, "bytes 0-99/100"},
      {"bytes=-0", 100, 416, 0, 0, "bytes */100"},
      {"bytes=100-", 100, 416, 0, 0, "bytes */100"},
      {"bytes=20-10", 100, 416, 0, 0, "bytes */100"},
      {"bytes=-", 100, 200, 0, 100, ""},
      {"bytes=0-9,20-29", 100, 200, 0, 100, ""},
      {"Bytes=0-9", 100, 200, 0, 100, ""},
  });
}

// With no bytes there is no valid first position, so even "bytes=0-" and a suffix range end in
// 416. "bytes=-" is still ignored as malformed, which shows that the shape is judged before the
// size.
TEST(HttpRange, EmptyResource) {
  check_ranges({
      {"", 0, 200, 0, 0, ""},
      {"bytes=0-", 0, 416, 0, 0, "bytes */0"},
      {"bytes=-5", 0, 416, 0, 0, "bytes */0"},
      {"bytes=-0", 0, 416, 0, 0, "bytes */0"},
      {"bytes=-", 0, 200, 0, 0, ""},
  });
}

TEST(HttpRange, HeaderShapesAndLimits) {
  // Cutting the positions to 32 bits would turn 4294967296-4294967300 into 0-4. The length would
  // still be 5, so only the start and the Content-Range text show the loss.
  const uint64_t big = 5ull << 30;  // past 4 GiB
  // Numbers too large for 64 bits still count as numbers: as a start they lie past the end (416),
  // as an end or a suffix they are cut to the resource. White space is accepted around the whole
  // value but not inside it. The literal after \xA0 is split because the "b" of "bytes" is a hex
  // digit and would otherwise join the escape.
  check_ranges({
      {" \tbytes=5-6\t ", 100, 206, 5, 2, "bytes 5-6/100"},
      {"\xA0"
       "bytes=5-6\x85",
       100, 206, 5, 2, "bytes 5-6/100"},  // Latin-1 white space
      {"bytes = 5-6", 100, 200, 0, 100, ""},
      {"bytes=5 -6", 100, 200, 0, 100, ""},
      {"bytes=+5-6", 100, 200, 0, 100, ""},
      {"bytes=5-6-7", 100, 200, 0, 100, ""},
      {"bytes=0x10-", 100, 200, 0, 100, ""},
      {"items=0-5", 100, 200, 0, 100, ""},
      {"bytes=99-99", 100, 206, 99, 1, "bytes 99-99/100"},
      {"bytes=99999999999999999999999-", 100, 416, 0, 0, "bytes */100"},
      {"bytes=0-99999999999999999999999", 100, 206, 0, 100, "bytes 0-99/100"},
      {"bytes=-99999999999999999999999", 100, 206, 0, 100, "bytes 0-99/100"},
      {"bytes=18446744073709551615-", UINT64_MAX, 416, 0, 0, "bytes */18446744073709551615"},
      {"bytes=18446744073709551614-", UINT64_MAX, 206, UINT64_MAX - 1, 1,
       "bytes 18446744073709551614-18446744073709551614/18446744073709551615"},
      {"bytes=4294967296-4294967300", big, 206, 4294967296, 5, "bytes 4294967296-4294967300/5368709120"},
      {"bytes=-1", big, 206, big - 1, 1, "bytes 5368709119-5368709119/5368709120"},
  });
}

// ---------------------------------------------------------------- credentials

TEST(HttpCredentials, Base64AsPythonDecodesIt) {
  struct Case {
    std::string in;
    // nullopt means the text cannot be decoded; an empty string is a successful decoding of
    // nothing, as for "!!!".
    std::optional<std::string> out;
  };
  // Characters outside the alphabet are skipped, and a pad counts only where it completes a group.
  // In "YQ=Yg==" the first "=" comes after two characters and is not followed by a second, so it
  // is skipped; Y, Q, Y, g then form one group, the bytes 61 06 20, and the last two pads find no
  // open group. Characters left over in an unfinished group make the whole text invalid.
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA==", "abcd"},
      {"YWJjZA", std::nullopt},  // missing padding
      {"YWJjZA=", std::nullopt},
      {"YQ", std::nullopt},
      {"Y", std::nullopt},  // one character more than a multiple of 4
      {"YWJjZ", std::nullopt},
      {"!!!", ""},  // nothing of the alphabet at all
      {"Y W\nJ j", "abc"},
      {"YWJj=YWJj", "abcabc"},  // a pad that completes no group is skipped
      {"=YWJj", "abc"},
      {"YQ==YWJj", "a"},  // decoding stops at the first complete padding
      {"YWJ=j", "ab"},
      {"YW=Jj", "abc"},
      {"YQ=Yg==", std::string("a\x06 ", 3)},
      {"YQ===", "a"},
      {"////", "\xFF\xFF\xFF"},
      {"-_-_", ""},  // the URL-safe alphabet is not this one
      {std::string("YQ==\0", 5), "a"},
      {"Y\xE6WJj", std::nullopt},  // a byte outside ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64_decode(c.in), c.out);
  }
}

// The scheme must be exactly "Basic" and a blank, in that case. What follows is decoded as above,
// must be valid UTF-8, and is cut at its first ":". Failure at any earlier step gives nullopt,
// whereas decoded text without a ":" gives an empty password, so callers must keep the two apart.
TEST(HttpCredentials, BasicPassword) {
  struct Case {
    std::string header;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"Basic dXNlcjpoZW1tZWxpZw==", "hemmelig"},  // user:hemmelig
      {"Basic OmhlbW1lbGln", "hemmelig"},          // :hemmelig
      {"Basic YTpiOmM=", "b:c"},                   // a:b:c, split at the first ":"
      {"Basic aGVtbWVsaWc=", ""},                  // no ":" at all
      {"Basic w6Y6w7g=", "ø"},                     // æ:ø
      {"Basic /w==", std::nullopt},                // the byte FF is no UTF-8
      {"Basic 7aCA", std::nullopt},                // an encoded surrogate is no UTF-8 either
      {"Basic dXNlcjpoZW1tZWxpZw", std::nullopt},  // missing padding
      {"basic dXNlcjpoZW1tZWxpZw==", std::nullopt},
      {"BASIC dXNlcjpoZW1tZWxpZw==", std::nullopt},
      {"Basic  dXNlcjpoZW1tZWxpZw==", "hemmelig"},  // a blank is outside the alphabet
      {"Basicdbm==", std::nullopt},
      {"Bearer abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(basic_password(c.header), c.password);
  }
}

// Only the answer is tested here, not the time taken. Unequal lengths are tried with either side
// longer, so that comparing just the common prefix would fail.
TEST(HttpCredentials, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The explicit length 2 in the last row matters: built from a plain literal, the text would end
  // at the NUL and equal "a".
  const Case cases[] = {
      {"", "", true},
      {"hemmelig", "hemmelig", true},
      {"hemmelig", "hemmeliG", false},
      {"hemmelig", "hemmelig2", false},
      {"hemmelig2", "hemmelig", false},
      {"", "x", false},
      {std::string("a\0", 2), "a", false},  // a shorter text is not padded with NUL to match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
  }
}

// ---------------------------------------------------------------- forged requests

TEST(HttpForged, HostAndOriginRows) {
  // The names of the machine and the names listed for it, by row.
  const HostNames pc = {{"pc"}, {}};
  const HostNames vardeen_pc = {{"Vardeen-PC"}, {}};
  const HostNames lan = {{"pc.lan"}, {}};
  // The machine list holds one empty name instead of being empty. A host of "." loses its final
  // dot and becomes empty too, and must still not match.
  const HostNames none = {{""}, {}};
  // A Windows machine: DNS host name, DNS name and the NetBIOS name, which
  // is cut to 15 characters.
  const HostNames windows = {{"klasselokale-server", "klasselokale-server.school.lan", "KLASSELOKALE-SE"},
                             {}};
  // The administrator's names (web_names) and the server address setting.
  const HostNames listed = {{"pc"}, {"pxe.school.lan", " Alias.Example. ", "", "198.18.0.7"}};
  struct HostCase {
    const char* host;
    // Refers to one of the sets above; these must stay alive as long as the table.
    const HostNames& names;
    bool allowed;
  };
  // Address literals and localhost pass for any machine, with or without a numeric port. Other
  // names must equal an accepted one after case and one final dot are set aside, so neither a
  // longer name that starts with an accepted one nor a bare suffix such as "lan" gets through.
  const HostCase hosts[] = {
      {"", pc, true},  // no Host header: no browser sent it
      {"127.0.0.1", pc, true},
      {"127.0.0.1:8080", pc, true},
      {"192.168.1.10:80", pc, true},
      {"[::1]", pc, true},
      {"[::1]:8080", pc, true},
      {"::1", pc, false},  // an IPv6 literal outside brackets
      {"[evil.example]", pc, false},
      {"256.1.1.1", pc, false},
      {"1.2.3", pc, false},
      {"1.2.3.4.5", pc, false},
      {"0x7f.0.0.1", pc, false},
      {"10.0.0.1.evil.example", pc, false},
      {"localhost", pc, true},
      {"LocalHost:8080", pc, true},
      {"localhost.", pc, true},
      {"localhost.:8080", pc, true},
      {"localhost..", pc, false},
      {"localhost:http", pc, false},
      {"localhost:8080:80", pc, false},
      {"localhost.evil.example", pc, false},
      {"evillocalhost", pc, false},
      {"evil.example", pc, false},
      {"evil.example:8080", pc, false},
      {"vardeen-pc", vardeen_pc, true},
      {"VARDEEN-PC:8080", vardeen_pc, true},
      {"vardeen-pc.", vardeen_pc, true},
      {"vardeen-pc2", vardeen_pc, false},
      {"pc", lan, true},  // the first label of the machine's name
      {"pc.lan", lan, true},
      {"pc.lan.:8080", lan, true},
      {"pc.evil", lan, false},
      {"lan", lan, false},
      {"pc", none, false},  // a machine without a name has no name to match
      {".", none, false},
      // Multicast DNS: the first label with ".local".
      {"pc.local", pc, true},
      {"PC.local.:8080", lan, true},
      {"vardeen-pc.local", vardeen_pc, true},
      {"pc.local.evil.example", pc, false},
      {"local", pc, false},
      {"evil.local", pc, false},
      // The DNS name, longer than the NetBIOS name, and every form of it.
      {"klasselokale-server.school.lan", windows, true},
      {"klasselokale-server", windows, true},
      {"klasselokale-server.local", windows, true},
      {"klasselokale-se", windows, true},
      {"klasselokale-server.evil.example", windows, false},
      {"school.lan", windows, false},
      // Listed names count as written, whole, and nothing else of them.
      {"pxe.school.lan", listed, true},
      {"PXE.School.Lan.:8080", listed, true},
      {"alias.example", listed, true},
      {"pxe", listed, false},
      {"pxe.local", listed, false},
      {"school.lan", listed, false},
      {"evil.example", listed, false},
      {"pc", listed, true},
  };
  for (const auto& c : hosts) {
    std::string shown;
    for (const auto& n : c.names.machine) shown += n + ",";
    for (const auto& n : c.names.listed) shown += "+" + n + ",";
    SCOPED_TRACE(std::string(c.host) + " on " + shown);
    // The names are handed over as a function, not a value, which lets host_allowed skip fetching
    // them; the counter below relies on this.
    EXPECT_EQ(host_allowed(c.host, [&] { return c.names; }), c.allowed);
  }
  // The names are asked for only when a name has to be compared.
  int asked = 0;
  auto count = [&] {
    ++asked;
    return pc;
  };
  // Each of these is settled by its form alone, the last one by its malformed port.
  for (const char* host : {"", "127.0.0.1:8080", "[::1]", "localhost", "bad:port:1"})
    host_allowed(host, count);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(host_allowed("pc", count));
  // One call that needs the names fetches them once, not once per comparison.
  EXPECT_EQ(asked, 1);

  // Blanks around a name and empty entries go, while case and a final dot stay: those are evened
  // out when names are compared, not when they are split.
  EXPECT_EQ(split_names(" pxe.lan,alias , ,, Vardeen.Example. "),
            (std::vector<std::string>{"pxe.lan", "alias", "Vardeen.Example."}));
  EXPECT_EQ(split_names(""), std::vector<std::string>{});

  struct OriginCase {
    const char* origin;
    // Tells a missing header from an empty one: "" is allowed when absent and refused when
    // present. The second row pairs a foreign origin with false to show that the flag decides, not
    // the text.
    bool has_origin;
    const char* host;
    bool allowed;
  };
  const OriginCase origins[] = {
      {"", false, "localhost:8080", true},  // curl and the desktop window send none
      {"http://evil.example", false, "localhost:8080", true},
      {"http://localhost:8080", true, "localhost:8080", true},
      {"HTTP://LOCALHOST:8080", true, "localhost:8080", true},
      {"http://localhost", true, "localhost:80", true},
      {"http://localhost:80", true, "localhost", true},
      {"http://192.168.1.10:8080", true, "192.168.1.10:8080", true},
      {"https://localhost:8080", true, "localhost:8080", false},
      {"http://localhost:8081", true, "localhost:8080", false},
      {"http://localhost", true, "localhost:8080", false},
      {"http://127.0.0.1:8080", true, "localhost:8080", false},
      {"http://evil.example", true, "localhost:8080", false},
      {"http://localhost:8080/", true, "localhost:8080", false},
      {"null", true, "localhost:8080", false},
      {"", true, "localhost:8080", false},
      {"http://", true, "", false},
  };
  for (const auto& c : origins) {
    SCOPED_TRACE(std::string(c.origin) + (c.has_origin ? "" : " (absent)") + " for " + c.host);
    EXPECT_EQ(origin_allowed(c.origin, c.has_origin, c.host), c.allowed);
  }
}

// ---------------------------------------------------------------- JSON

TEST(HttpJson, PythonStyleSeparatorsAndText) {
  struct Case {
    Json value;
    const char* text;
  };
  // A braced list of pairs that start with a string becomes an object, so real arrays are written
  // with Json::array. Invalid UTF-8 inside a string is replaced in the output instead of making
  // the call throw.
  const Case cases[] = {
      {Json::object(), "{}"},
      {Json{{"a", 1}, {"b", Json::array({true, nullptr, 2.5})}}, "{\"a\": 1, \"b\": [true, null, 2.5]}"},
      {Json{{"æ", "ø – å"}}, "{\"æ\": \"ø – å\"}"},
      {Json{{"q", "\"\\\n\t\x01"}}, "{\"q\": \"\\\"\\\\\\n\\t\\u0001\"}"},
      {Json::array({Json::array(), Json::object()}), "[[], {}]"},
      {Json{{"z", 1}, {"a", 2}}, "{\"z\": 1, \"a\": 2}"},  // keys in their stored order
      {Json{{"bad", "a\xFF"}}, "{\"bad\": \"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& cs : cases) EXPECT_EQ(json_text(cs.value), cs.text);
}

TEST(HttpJson, ParseRefusesMalformedAndTooDeep) {
  EXPECT_EQ(parse_json("{\"a\": [1, 2]}"), (Json{{"a", Json::array({1, 2})}}));
  // Exactly the permitted depth; one more pair of brackets goes past it, so both sides of the
  // limit are tested.
  std::string deep_ok = std::string(JSON_DEPTH_LIMIT, '[') + std::string(JSON_DEPTH_LIMIT, ']');
  EXPECT_NO_THROW(parse_json(deep_ok));
  std::string too_deep = "[" + deep_ok + "]";
  // Written out instead of EXPECT_THROW because the message matters as well. ADD_FAILURE does not
  // throw, so it cannot end up in the handler by mistake.
  try {
    parse_json(too_deep);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "JSON er for dybt indlejret");
  }
  // Keys are counted per object: many small objects, or a long array, are
  // fine; one object with a key too many is not.
  auto object = [](int n, int from = 0) {
    // object(2) gives {"k0":0,"k1":0}. The running number keeps the keys distinct, so n is the
    // true number of keys.
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(from + i) + "\":0";
    return t + "}";
  };
  std::string many_objects = "[";
  // Each object is filled to the limit, three times the limit in total, which a count kept for the
  // whole document would refuse.
  for (int i = 0; i < 3; ++i) many_objects += (i ? "," : "") + object(JSON_KEYS_LIMIT);
  many_objects += "]";
  EXPECT_EQ(parse_json(many_objects).size(), 3u);
  EXPECT_EQ(parse_json("{\"a\":" + object(JSON_KEYS_LIMIT) + ",\"b\":1}")["b"], 1)
      << "the keys of an inner object are not the outer one's";
  try {
    // substr(1) removes the opening brace, so the generated keys join the outer object, which then
    // has the limit plus one, counting "a". The small inner object comes first to check that
    // closing it does not reset the outer count.
    parse_json("{\"a\":{\"x\":1}," + object(JSON_KEYS_LIMIT).substr(1));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "JSON-objektet har for mange nøgler");
  }
  // A fixed text with the byte position only: the library's own text
  // quotes what it read, which may be a password.
  const std::pair<std::string, const char*> malformed[] = {
      {"{bad", "ugyldig JSON ved tegn 2"},
      {"", "ugyldig JSON ved tegn 1"},
      {"[1,]", "ugyldig JSON ved tegn 4"},
      {"\"\xFF\"", "ugyldig JSON ved tegn 2"},
      {"{\"admin_password\": \"Sup3rS3cret", "ugyldig JSON ved tegn 32"},
      {"{\"smb_password\": Sup3rS3cret}", "ugyldig JSON ved tegn 18"},
  };
  // Positions count bytes from 1 and point at the first one that does not fit: the "]" of "[1,]"
  // is number 4. Input that ends too soon gives its length plus one, hence 1 for empty text and 32
  // for the unterminated string of 31 bytes.
  for (const auto& [bad, text] : malformed) {
    SCOPED_TRACE(bad);
    try {
      parse_json(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  // The library's other failures in Danish, with nothing of the value.
  try {
    [[maybe_unused]] auto s = Json{{"a", "Sup3rS3cret"}}["a"].get<int>();
    ADD_FAILURE() << "converted";
  } catch (const Json::exception& e) {
    EXPECT_EQ(json_error_text(e), "en JSON-værdi har en forkert type");
  }
  try {
    // The library's own message for a missing key quotes that key, so the fixed text has to
    // replace it, not extend it.
    [[maybe_unused]] auto s = Json::object().at("Sup3rS3cret");
    ADD_FAILURE() << "found";
  } catch (const Json::exception& e) {
    EXPECT_EQ(json_error_text(e), "en JSON-værdi mangler eller er uden for området");
  }
}

// ---------------------------------------------------------------- answers

TEST(HttpAnswer, MimeTypesByExtension) {
  struct Case {
    const char* name;
    std::string type;  // "" when the system's table may have its own say
  };
  // Only the part after the last dot of the file name counts, in any case. A dot in a directory,
  // at the very start or at the very end gives no extension, and the type falls back to
  // application/octet-stream.
  const Case cases[] = {
      {"index.html", "text/html"},
      {"LOGO.PNG", "image/png"},
      {"a.b.css", "text/css"},
      {"noext", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"x.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime_type(c.name), c.type);
  }
  // Kept out of the table because both text/javascript and application/javascript are acceptable.
  EXPECT_TRUE(mime_type("app.js").ends_with("javascript")) << mime_type("app.js");
}

TEST(HttpAnswer, DatesAndReasons) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The leap day of a century year that is divisible by 400.
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // EXPECT_STREQ compares the characters; EXPECT_EQ on C strings would compare addresses. A code
  // without an entry, such as 299, still gets a printable text.
  EXPECT_STREQ(reason_phrase(206), "Partial Content");
  EXPECT_STREQ(reason_phrase(416), "Requested Range Not Satisfiable");
  EXPECT_STREQ(reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_STREQ(reason_phrase(299), "Unknown");
}

// ---------------------------------------------------------------- heads

TEST(HttpHead, EmptyContentLengthIsLeftOut) {
  struct Case {
    std::string head;
    std::string want;
  };
  // Put before the header under test so that each row also checks that the request line and the
  // other headers come through byte for byte.
  const std::string start = "POST /x HTTP/1.1\r\nHost: h\r\n";
  // Only a Content-Length line whose value is blank is taken out, together with its line end. With
  // an empty and a filled one side by side, just the empty one goes. Names that merely contain the
  // word are left alone, and an empty head stays empty.
  const Case cases[] = {
      {start + "Content-Length: \r\n\r\n", start + "\r\n"},
      {start + "Content-Length:\r\n\r\n", start + "\r\n"},
      {start + "content-LENGTH: \t \r\nX: y\r\n\r\n", start + "X: y\r\n\r\n"},
      {start + "Content-Length: 5\r\n\r\n", start + "Content-Length: 5\r\n\r\n"},
      {start + "Content-Length: +2\r\n\r\n", start + "Content-Length: +2\r\n\r\n"},  // the parser judges it
      {start + "Content-Length: \r\nContent-Length: 3\r\n\r\n", start + "Content-Length: 3\r\n\r\n"},
      // A folded value continues on the next line: not empty.
      {start + "Content-Length:\r\n 3\r\n\r\n", start + "Content-Length:\r\n 3\r\n\r\n"},
      {start + "Content-Lengthy: \r\n\r\n", start + "Content-Lengthy: \r\n\r\n"},
      {start + "X-Content-Length: \r\n\r\n", start + "X-Content-Length: \r\n\r\n"},
      // The request line is never a header, whatever it says.
      {"Content-Length: HTTP/1.1\r\n\r\n", "Content-Length: HTTP/1.1\r\n\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(drop_empty_content_length(c.head), c.want);
  }
}

}  // namespace
