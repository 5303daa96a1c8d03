/*
 * Table tests for three IPv4 helpers: ipv4_str2prefixlen turns a dotted mask into a prefix length,
 * ipv4_prefixlen2str writes the mask for a length into a 16-byte buffer, and
 * ipv4_prefixlenAddr2AddrNetmask splits a destination into an address (19-byte buffer) and a
 * netmask. The round trip ties the first two together for every length from 0 to 32. The expected
 * values pin the present answers on malformed input as well as on valid input.
 */
#include "core/client/ipv4_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Ipv4Str2Prefixlen, Table) {
  struct Case {
    const char* mask;
    int want;
  };
  const Case kCases[] = {
      {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.255.0.0", 16}, {"255.0.0.0", 8},
      {"255.255.255.128", 25}, {"255.255.254.0", 23}, {"128.0.0.0", 1},    {"0.0.0.0", 0},
      {"255.0.255.0", 8},      {"0.255.255.255", 0},  {"255.255", 16},     {"255.255.x.0", 16},
      {"", 0},                 {"garbage", 0},        {nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mask ? c.mask : "<null>");
    EXPECT_EQ(ipv4_str2prefixlen(c.mask), c.want);
  }
}

TEST(Ipv4Prefixlen2Str, EveryLengthRoundTrips) {
  for (int length = 0; length <= 32; ++length) {
    SCOPED_TRACE(length);
    char out[16];
    ASSERT_EQ(ipv4_prefixlen2str(length, out), 0);
    EXPECT_EQ(ipv4_str2prefixlen(out), length);
  }
  struct Case {
    int length;
    const char* want;
  };
  const Case kCases[] = {{0, "0.0.0.0"}, {1, "128.0.0.0"}, {20, "255.255.240.0"}, {32, "255.255.255.255"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    char out[16];
    ASSERT_EQ(ipv4_prefixlen2str(c.length, out), 0);
    EXPECT_STREQ(out, c.want);
  }
}

TEST(Ipv4Prefixlen2Str, RejectsBadArguments) {
  // The buffer is seeded so the check below shows that a rejected length leaves it unwritten.
  char out[16] = "untouched";
  EXPECT_EQ(ipv4_prefixlen2str(-1, out), -1);
  EXPECT_EQ(ipv4_prefixlen2str(33, out), -1);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(ipv4_prefixlen2str(8, nullptr), -1);
}

TEST(Ipv4PrefixlenAddr2AddrNetmask, Table) {
  struct Case {
    const char* name;
    const char* destination;
    int result;
    const char* address;  // expected outputs when result is 1
    const char* netmask;
  };
  // Outputs start as "old" so that an untouched netmask shows.
  const Case kCases[] = {
      {"network", "10.1.0.0/16", 1, "10.1.0.0", "255.255.0.0"},
      {"host", "10.1.2.3", 1, "10.1.2.3", "255.255.255.255"},
      {"default", "default", 1, "0.0.0.0", "0.0.0.0"},
      {"longest accepted form", "255.255.255.255/32", 1, "255.255.255.255", "255.255.255.255"},
      {"zero length", "0.0.0.0/0", 1, "0.0.0.0", "0.0.0.0"},
      {"19 characters", "255.255.255.255/255", 0, nullptr, nullptr},
      {"invalid address", "10.1.2.x", 0, nullptr, nullptr},
      {"empty", "", 0, nullptr, nullptr},
      {"short address forms are accepted", "10.1", 1, "10.1", "255.255.255.255"},
      {"length out of range keeps the netmask", "10.0.0.0/33", 1, "10.0.0.0", "old"},
      {"negative length keeps the netmask", "10.0.0.0/-1", 1, "10.0.0.0", "old"},
      {"missing length keeps the netmask", "10.0.0.0/", 1, "10.0.0.0", "old"},
      {"huge length keeps the netmask", "1/99999999999999", 1, "1", "old"},
      {"address before a slash is not checked", "bogus/8", 1, "bogus", "255.0.0.0"},
      {"only the first slash splits", "10.0.0.0/8/9", 1, "10.0.0.0", "255.0.0.0"},
      {"Default is not default", "Default", 0, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    char address[19] = "old";
    char netmask[16] = "old";
    EXPECT_EQ(ipv4_prefixlenAddr2AddrNetmask(c.destination, address, netmask), c.result);
    if (c.result == 1) {
      EXPECT_STREQ(address, c.address);
      EXPECT_STREQ(netmask, c.netmask);
    }
  }
}

TEST(Ipv4PrefixlenAddr2AddrNetmask, NullArgumentsGiveZero) {
  char address[19] = "";
  char netmask[16] = "";
  EXPECT_EQ(ipv4_prefixlenAddr2AddrNetmask(nullptr, address, netmask), 0);
  EXPECT_EQ(ipv4_prefixlenAddr2AddrNetmask("10.0.0.0/8", nullptr, netmask), 0);
  EXPECT_EQ(ipv4_prefixlenAddr2AddrNetmask("10.0.0.0/8", address, nullptr), 0);
}

}  // namespace
