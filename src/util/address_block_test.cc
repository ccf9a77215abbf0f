/*
 * Tests which addresses a block contains and which texts are refused as blocks. Both sides of a
 * containment case are parsed from text first, so the parsers are covered as well.
 */
#include "util/address_block.h"

#include <gtest/gtest.h>

namespace hollowmere {
namespace {

// A /25 ends inside the last byte: 127 has its top bit clear and is in, 128 has it set and is out.
// A /0 compares no bits, only the address family.
TEST(AddressBlock, ContainsWhatItsPrefixCovers) {
  struct Case {
    std::string_view block, address;
    bool contained;
  } cases[] = {
      {"127.0.0.0/8", "127.10.0.1", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      // A dual-stack socket shows an IPv4 peer in its mapped form.
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"198.51.100.0/25", "198.51.100.127", true},
      {"198.51.100.0/25", "198.51.100.128", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "198.51.100.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
  };
  for (const Case& c : cases) {
    AddressBlock block;
    IpAddress ip;
    ASSERT_TRUE(AddressBlock::Parse(c.block, &block)) << c.block;
    ASSERT_TRUE(IpAddress::Parse(c.address, &ip)) << c.address;
    EXPECT_EQ(block.Contains(ip), c.contained) << c.block << " " << c.address;
  }
}

// 33 and 129 are one more than the address has bits; 0008 fails for its four digits, not its
// value.
TEST(AddressBlock, RefusesWhatIsNotABlock) {
  AddressBlock block;
  for (std::string_view text : {"127.0.0.1", "127.0.0.0/33", "::/129", "10.0.0.0/",
                                "10.0.0.0/8x", "host/8", "/8", "10.0.0.0/0008"}) {
    EXPECT_FALSE(AddressBlock::Parse(text, &block)) << text;
  }
  // Bits beyond the prefix are kept and shown; Contains masks them on both sides.
  ASSERT_TRUE(AddressBlock::Parse("10.1.2.3/8", &block));
  EXPECT_EQ(block.ToString(), "10.1.2.3/8");
}

}  // namespace
}  // namespace hollowmere
