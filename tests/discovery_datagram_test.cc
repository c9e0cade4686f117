// SPDX-License-Identifier: MIT
// The discovery datagrams: their formats and the extraction of their fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "discovery/datagram.h"

namespace {

// Checks the one-line texts that discovery hosts send each other and how a receiver takes them
// apart. Formatted output is compared with whole literals and then fed to extract_fields, so
// writer and reader have to agree. The tables further down drive json_get_string and json_get_int,
// which look for a key's pattern in the raw text instead of parsing JSON, and then extract_fields
// on well-formed, damaged and oversized input. Each table loop puts marker contents in the output
// first, so a value left alone can be told from one set to empty or zero.
TEST(DatagramFormat, AdvertisementAndProbeAreFixedOneLineTexts) {
  char text[zarn::kDatagramTextSize];
  const char *advertisement = "{\"name\":\"desk\",\"os\":\"linux\",\"port\":19876}";
  // The return value is the text length without the terminating zero, the same count strlen gives.
  EXPECT_EQ(format_advertisement(text, "desk", 19876), static_cast<int>(std::strlen(advertisement)));
  EXPECT_STREQ(text, advertisement);
  const char *probe = "{\"probe\":1,\"name\":\"desk\",\"os\":\"linux\"}";
  EXPECT_EQ(format_probe(text, "desk"), static_cast<int>(std::strlen(probe)));
  EXPECT_STREQ(text, probe);
  // The longest name fits whole; a quote goes in unescaped.
  const std::string longest(255, 'n');
  // The lowest int prints longest: 43 characters of fixed text and port plus 255 of name make 298.
  // It is spelled as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(format_advertisement(text, longest.c_str(), -2147483647 - 1),
            static_cast<int>(std::strlen("{\"name\":\"\",\"os\":\"linux\",\"port\":-2147483648}") + 255));
  // Looks in the buffer itself, not just at the returned length; 9 is the length of the {"name":"
  // that precedes the name.
  EXPECT_EQ(std::string(text).find(longest), 9u);
  format_probe(text, "a\"b");
  EXPECT_STREQ(text, "{\"probe\":1,\"name\":\"a\"b\",\"os\":\"linux\"}");
}

TEST(DatagramFormat, OwnDatagramsReadBack) {
  char text[zarn::kDatagramTextSize];
  datagram_fields f;
  format_advertisement(text, "desk", 4242);
  extract_fields(text, &f);
  EXPECT_STREQ(f.name, "desk");
  EXPECT_STREQ(f.os, "linux");
  EXPECT_EQ(f.port, 4242);
  EXPECT_EQ(f.probe, 0);
  format_probe(text, "desk");
  extract_fields(text, &f);
  EXPECT_STREQ(f.name, "desk");
  // The same struct held 4242 from the advertisement, so 0 shows that extract_fields resets a
  // field the new datagram lacks.
  EXPECT_EQ(f.port, 0);
  EXPECT_EQ(f.probe, 1);
  // A quote in the sender's name ends the name at the receiver.
  format_advertisement(text, "a\"b", 1);
  extract_fields(text, &f);
  // The text reads {"name":"a"b",... and the value stops at the first quote without a backslash,
  // leaving only the a.
  EXPECT_STREQ(f.name, "a");
}

TEST(DatagramFormat, AnAdvertisementCarriesTheKeyOnlyInItsExactForm) {
  // The accepted form is the prefix SHA256: and exactly 43 characters, the length of a 32-byte
  // digest in unpadded base64.
  const std::string fp = "SHA256:" + std::string(43, 'K');
  char text[zarn::kDatagramTextSize];
  format_advertisement(text, "desk", 19876, fp.c_str());
  EXPECT_EQ(std::string(text), "{\"name\":\"desk\",\"os\":\"linux\",\"port\":19876,\"fp\":\"" + fp + "\"}");
  datagram_fields f;
  extract_fields(text, &f);
  // What a peer that knows no key reads is unchanged.
  EXPECT_STREQ(f.name, "desk");
  EXPECT_STREQ(f.os, "linux");
  EXPECT_EQ(f.port, 19876);
  EXPECT_EQ(f.fingerprint, fp);
  // Near misses: one character short, one too long (to be refused, not cut to 43), padding in the
  // 43rd place, another prefix with the same total length of 50, and an escaped quote that decodes
  // to a 43rd character outside the base64 alphabet.
  const std::string not_keys[] = {"SHA256:" + std::string(42, 'K'), "SHA256:" + std::string(44, 'K'),
                                  "SHA256:" + std::string(42, 'K') + "=", "MD5:" + std::string(46, 'K'),
                                  "SHA256:" + std::string(42, 'K') + "\\\""};
  for (const std::string &bad : not_keys) {
    const std::string datagram = "{\"name\":\"desk\",\"port\":1,\"fp\":\"" + bad + "\"}";
    extract_fields(datagram.c_str(), &f);
    // On the first pass f still holds the valid key from above, so an empty result also shows that
    // a refused key clears the old one.
    EXPECT_STREQ(f.fingerprint, "") << bad;
    EXPECT_STREQ(f.name, "desk");
  }
}

// One call of json_get_string. The cap is the output size including the terminating zero, so at
// most cap - 1 characters are kept.
struct string_case {
  const char *label;
  std::string text;
  const char *key;
  std::size_t cap;
  std::string want;  // "<untouched>" when the key must not be found
};

// The search is for the key in quotes directly followed by a colon and an opening quote. Hence a
// blank on either side of the colon hides the key, "hostname" does not match "name", and the
// pattern also matches inside another value. A backslash is dropped and the character after it
// kept as it is; six backslashes therefore decode to three, of which cap 3 leaves two.
TEST(JsonGetString, Table) {
  const std::string long_value(300, 'x');
  const string_case cases[] = {
      {"plain", R"({"name":"desk"})", "name", 256, "desk"},
      {"key order does not matter", R"({"os":"linux","name":"desk"})", "name", 256, "desk"},
      {"blank after the colon is not found", R"({"name": "desk"})", "name", 256, "<untouched>"},
      {"blank before the colon is not found", R"({"name" :"desk"})", "name", 256, "<untouched>"},
      {"absent", R"({"os":"linux"})", "name", 256, "<untouched>"},
      {"not a string", R"({"name":7})", "name", 256, "<untouched>"},
      {"empty value", R"({"name":"","os":"x"})", "name", 256, ""},
      {"pattern at the very end", R"({"name":")", "name", 256, ""},
      {"unterminated runs to the end", R"({"name":"desk,"os":"linux)", "name", 256, R"(desk,)"},
      {"unterminated, cut at cap - 1", "{\"name\":\"" + long_value, "name", 256, std::string(255, 'x')},
      {"300 characters cut to 255", "{\"name\":\"" + long_value + "\"}", "name", 256, std::string(255, 'x')},
      {"40-character os cut to 31", "{\"os\":\"" + std::string(40, 'o') + "\"}", "os", 32, std::string(31, 'o')},
      {"escaped quote does not end the value", R"({"name":"a\"b"})", "name", 256, R"(a"b)"},
      {"two backslashes give one", R"({"name":"a\\b"})", "name", 256, R"(a\b)"},
      {"backslash n is the letter n", R"({"name":"a\nb"})", "name", 256, "anb"},
      {"escaped quote first", R"({"name":"\"q"})", "name", 256, R"("q)"},
      {"lone trailing backslash is kept", R"({"name":"ab\)", "name", 256, R"(ab\)"},
      {"escape then end", R"({"name":"a\")", "name", 256, R"(a")"},
      {"duplicate keys: first wins", R"({"name":"one","name":"two"})", "name", 256, "one"},
      {"key found inside another value", R"({"note":"say "name":"inner"","name":"outer"})", "name", 256, "inner"},
      {"key is a suffix of another key", R"({"hostname":"h","name":"n"})", "name", 256, "n"},
      {"cap 2 keeps one character", R"({"name":"desk"})", "name", 2, "d"},
      {"escape counts as one character", R"({"name":"\\\\\\"})", "name", 3, R"(\\)"},
  };
  for (const string_case &c : cases) {
    // Larger than the biggest cap in the table, 256, with room for the marker. Finding the marker
    // intact means the function wrote nothing, which an empty value could not show.
    char out[512];
    std::strcpy(out, "<untouched>");
    json_get_string(c.text.c_str(), c.key, out, c.cap);
    EXPECT_EQ(std::string(out), c.want) << c.label;
  }
}

struct int_case {
  const char *label;
  const char *text;
  const char *key;
  int want;  // -77 when the key must not be found
};

// Here the pattern ends at the colon, and what follows is converted as a long, then narrowed to
// int. With a 64-bit long, 4294967297 is 2^32 + 1 and leaves 1, while a number too big for long
// becomes its maximum, whose low 32 bits are all ones: -1. Text without leading digits, such as a
// quoted number, gives 0, not "not found".
TEST(JsonGetInt, Table) {
  const int_case cases[] = {
      {"plain", R"({"port":19876})", "port", 19876},
      {"blank after the colon is converted", R"({"port": 4000})", "port", 4000},
      {"sign accepted", R"({"port":-12})", "port", -12},
      {"quoted number gives 0", R"({"port":"4000"})", "port", 0},
      {"no digits give 0", R"({"port":x})", "port", 0},
      {"stops at the first non-digit", R"({"port":12ab})", "port", 12},
      {"absent", R"({"name":"x"})", "port", -77},
      {"blank before the colon is not found", R"({"port" :5})", "port", -77},
      {"duplicate keys: first wins", R"({"port":1,"port":2})", "port", 1},
      {"probe", R"({"probe":1,"name":"x"})", "probe", 1},
      {"beyond 32 bits keeps the low bits", R"({"port":4294967297})", "port", 1},
      {"2^31 wraps negative", R"({"port":2147483648})", "port", -2147483647 - 1},
      {"out of range of long saturates", R"({"port":99999999999999999999999})", "port", -1},
  };
  for (const int_case &c : cases) {
    // Set again for each row, so a key that is absent cannot pass on the previous row's number.
    int out = -77;
    json_get_int(c.text, c.key, &out);
    EXPECT_EQ(out, c.want) << c.label;
  }
}

// One received datagram and the fields expected from it; a missing or refused field is expected as
// "" or 0. The datagram is a std::string so that a row can hold a zero byte.
struct fields_case {
  const char *label;
  std::string datagram;
  std::string name;
  std::string os;
  int port;
  int probe;
};

// Ports outside the valid range must come out as 0, and the check has to see the number before it
// is narrowed to 32 bits. 4294972296 - 2^32 and -4294962296 + 2^32 are both 5000, which would pass
// as a real port if the range were tested after narrowing.
TEST(ExtractFields, ReceivedDatagramsTable) {
  const fields_case cases[] = {
      {"advertisement", R"({"name":"desk","os":"linux","port":19876})", "desk", "linux", 19876, 0},
      {"probe", R"({"probe":1,"name":"desk","os":"linux"})", "desk", "linux", 0, 1},
      {"empty datagram text", "", "", "", 0, 0},
      {"not json at all", "hello", "", "", 0, 0},
      {"blank after the name's colon", R"({"name": "desk","port":5})", "", "", 5, 0},
      {"quoted port", R"({"name":"d","port":"5"})", "d", "", 0, 0},
      {"300-character name", "{\"name\":\"" + std::string(300, 'a') + "\"}", std::string(255, 'a'), "", 0, 0},
      {"40-character os", "{\"name\":\"d\",\"os\":\"" + std::string(40, 'o') + "\"}", "d", std::string(31, 'o'), 0,
       0},
      {"escapes", R"({"name":"a\"b\\c\n","os":"x\)", R"(a"b\cn)", R"(x\)", 0, 0},
      {"duplicate keys", R"({"name":"one","port":1,"name":"two","port":2})", "one", "", 1, 0},
      {"zero byte hides what follows", std::string("{\"name\":\"d\"\0,\"port\":9,\"probe\":1}", 31), "d", "",
       0, 0},
      {"probe 0 is not a probe", R"({"probe":0,"name":"d"})", "d", "", 0, 0},
      {"port beyond the range", R"({"name":"d","port":70000})", "d", "", 0, 0},
      {"port that wraps into the range in 32 bits", R"({"name":"d","port":4294972296})", "d", "", 0, 0},
      {"negative port that wraps into the range", R"({"name":"d","port":-4294962296})", "d", "", 0, 0},
      {"negative port", R"({"name":"d","port":-5})", "d", "", 0, 0},
      {"highest port", R"({"name":"d","port":65535})", "d", "", 65535, 0},
  };
  for (const fields_case &c : cases) {
    datagram_fields f;
    std::memset(&f, 0x5a, sizeof f);  // earlier contents must not leak through
    // The fill leaves no zero byte in the arrays. Ending them by hand keeps the string
    // constructions below within bounds even if extract_fields left an array unwritten; the
    // comparison then fails instead of reading past the end.
    f.name[sizeof f.name - 1] = '\0';
    f.os[sizeof f.os - 1] = '\0';
    // Passing c_str() hands over only the text up to the first zero byte, which is why the port
    // and probe behind it are expected as 0.
    extract_fields(c.datagram.c_str(), &f);
    EXPECT_EQ(std::string(f.name), c.name) << c.label;
    EXPECT_EQ(std::string(f.os), c.os) << c.label;
    EXPECT_EQ(f.port, c.port) << c.label;
    EXPECT_EQ(f.probe, c.probe) << c.label;
  }
}

}  // namespace
