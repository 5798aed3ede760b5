// How packets are named on JetStream: every source name survives its
// subject and its header, times survive their header bit for bit, and the
// texts configuration takes are told apart from those it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "nats/jetstream_names.h"

namespace {

using namespace jetstream;

// Source names that put every byte (but NUL) at the start, in the middle
// and at the end, next to '/' and alone.
std::vector<std::string> awkwardNames() {
  std::vector<std::string> names = {
      "AB_STA/BHZ",        "/a", "a/", "a//b", "/", "//", "a/b/c", "a.b", "*", ">", "%41", "a b",
      std::string(63, '/')};
  for (int c = 1; c < 256; ++c) {
    std::string byte(1, static_cast<char>(c));
    names.push_back(byte);
    names.push_back("x" + byte + "/" + byte + "y");
  }
  return names;
}

TEST(JetStreamNames, EverySourceNameSurvivesItsSubjectTokenAndItsHeader) {
  for (const std::string &name : awkwardNames()) {
    std::string token = subjectToken(name), back;
    EXPECT_TRUE(srcnameFromSubjectToken(token, back)) << token;
    EXPECT_EQ(back, name);
    // A token has no empty part and only safe characters.
    EXPECT_FALSE(token.empty() || token.front() == '.' || token.back() == '.' ||
                 token.find("..") != token.npos)
        << token;
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.%"),
              std::string::npos)
        << token;
    std::string header = srcnameHeader(name);
    EXPECT_TRUE(srcnameFromHeader(header, back)) << header;
    EXPECT_EQ(back, name);
    EXPECT_EQ(header.find_first_of(" \r\n\t"), std::string::npos) << header;
  }
  EXPECT_EQ(subjectFor("tarn", "AB_STA/BHZ"), "tarn.AB_STA.BHZ");
  EXPECT_EQ(subjectToken("a//b"), "a%2F%2Fb");
  EXPECT_EQ(srcnameHeader("AB_STA/BHZ"), "AB_STA/BHZ");
}

TEST(JetStreamNames, MalformedTokensAndHeadersAreRefused) {
  std::string out = "kept";
  for (const char *bad : {"", "%", "%4", "%4g", "%00", "a b", "a*b", "a>b"}) {
    EXPECT_FALSE(srcnameFromSubjectToken(bad, out)) << bad;
  }
  for (const char *bad : {"", "%", "%zz", "%00", "a b", "a.%0"})
    EXPECT_FALSE(srcnameFromHeader(bad, out)) << bad;
  EXPECT_EQ(out, "kept");
}

TEST(JetStreamNames, TimesSurviveTheirHeaderBitForBit) {
  for (double t : {0.0, -0.0, 1765100000.25, 0.1, 1e-300, std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::max(), -1765100000.123456789,
                   std::nextafter(1765100000.0, 2e9)}) {
    double back = 1;
    ASSERT_TRUE(timeFromHeader(timeHeader(t), back)) << timeHeader(t);
    EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0) << timeHeader(t);
  }
  // The text is printf's "%.17g", which earlier relays wrote: the same
  // packet must keep the same message id across versions.
  std::mt19937_64 bits(26);
  for (int i = 0; i < 20000; ++i) {
    uint64_t word = bits();
    double t;
    std::memcpy(&t, &word, sizeof t);
    if (i % 2) t = 1.7e9 + static_cast<double>(word % 1000000000) * 1e-6;
    char printed[40];
    std::snprintf(printed, sizeof printed, "%.17g", t);
    ASSERT_EQ(timeHeader(t), printed);
  }
  double untouched = 7;
  for (const char *bad : {"", " 1", "1 ", "1x", "x"})
    EXPECT_FALSE(timeFromHeader(bad, untouched)) << bad;
  EXPECT_EQ(untouched, 7);
}

TEST(JetStreamNames, MessageIdsTellPacketsApartByNameTimeAndContent) {
  std::string a = "bytes", b = "bytez";
  std::string id = messageId("S/C", 1.5, a.data(), a.size());
  EXPECT_EQ(id, "S.C|1.5|5|b19943ce2f2ec0474f1c4fe4");  // as earlier relays wrote it
  EXPECT_EQ(id, messageIdFrom("S.C", "1.5", a.data(), a.size()));
  EXPECT_EQ(id, messageId("S/C", 1.5, a.data(), a.size()));
  EXPECT_NE(id, messageId("S/C", 1.5, b.data(), b.size()));
  EXPECT_NE(id, messageId("S/D", 1.5, a.data(), a.size()));
  EXPECT_NE(id, messageId("S/C", std::nextafter(1.5, 2.0), a.data(), a.size()));
  EXPECT_NE(id, messageId("S/C", 1.5, a.data(), a.size() - 1));
  EXPECT_EQ(consumerName("in/relay one"), "in%2Frelay%20one");
}

TEST(JetStreamNames, ConfigurationTextsAreVetted) {
  for (const char *good : {"tarn", "site.a", "A-b_c"})
    EXPECT_EQ(subjectPrefixProblem(good), "") << good;
  for (const char *bad : {"", "a..b", ".a", "a.", "a.*", "a.>", "a b", "a%"}) {
    EXPECT_NE(subjectPrefixProblem(bad), "") << bad;
  }
  EXPECT_EQ(streamNameProblem("TARN_1"), "");
  for (const char *bad : {"", "a.b", "a b", "a/b", "a*"})
    EXPECT_NE(streamNameProblem(bad), "") << bad;
  for (const char *good : {"nats://127.0.0.1:4222", "localhost",
                           "nats://a.example:1,b.example:65535", "nats://user:secret@host:4222"}) {
    EXPECT_EQ(serverUrlsProblem(good), "") << good;
  }
  for (const char *bad : {"", "nats://", "nats://h:0", "nats://h:65536", "nats://h:x",
                          "tls://h:4222", "h:4222,", "1796600002", "no_such host", "nats://@h"}) {
    EXPECT_NE(serverUrlsProblem(bad), "") << bad;
  }
  EXPECT_EQ(displayUrls("nats://user:secret@h:1,nats://h2:2"), "nats://user:***@h:1,nats://h2:2");
}

TEST(JetStreamNames, StreamSubjectsCoverAPrefixOnlyWithATrailingFullWildcard) {
  EXPECT_TRUE(subjectCoversPrefix("tarn.>", "tarn"));
  EXPECT_TRUE(subjectCoversPrefix(">", "site.a"));
  EXPECT_TRUE(subjectCoversPrefix("*.>", "tarn"));
  EXPECT_TRUE(subjectCoversPrefix("site.>", "site.a"));
  EXPECT_FALSE(subjectCoversPrefix("tarn.*", "tarn"));
  EXPECT_FALSE(subjectCoversPrefix("tarn", "tarn"));
  EXPECT_FALSE(subjectCoversPrefix("site.a.>", "site"));
  EXPECT_FALSE(subjectCoversPrefix("other.>", "tarn"));
}

}  // namespace
