// IP addresses and CIDR blocks, as NO_PROXY and the FastAGI server's allow
// list name them.
#ifndef HOLLOWMERE_ADDRESS_BLOCK_H_
#define HOLLOWMERE_ADDRESS_BLOCK_H_

#include <string>
#include <string_view>

namespace hollowmere {

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// counts as the IPv4 address it maps, since a dual-stack socket shows
// IPv4 peers that way.
struct IpAddress {
  bool v4 = false;
  unsigned char bytes[16] = {};

  // Numeric forms only ("192.0.2.1", "2001:db8::1"); false for anything
  // else.
  static bool Parse(std::string_view text, IpAddress* ip);

  size_t size() const { return v4 ? 4 : 16; }
  bool IsLoopback() const;
  bool operator==(const IpAddress& other) const;
};

// "10.0.0.0/8", "2001:db8::/32".
struct AddressBlock {
  IpAddress network;
  size_t bits = 0;

  // False unless `text` is an address, a slash and a prefix length that
  // fits the address.
  static bool Parse(std::string_view text, AddressBlock* block);
  // The block holding `ip` alone.
  static AddressBlock Single(const IpAddress& ip);

  bool Contains(const IpAddress& ip) const;
  // "127.0.0.0/8", "::1/128".
  std::string ToString() const;
};

}  // namespace hollowmere

#endif  // HOLLOWMERE_ADDRESS_BLOCK_H_
