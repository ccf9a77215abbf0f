/*
 * Parses numeric addresses and CIDR blocks into network-order bytes and compares them.
 * IpAddress::Parse folds mapped IPv6 into IPv4, and blocks parse through it too, so both sides of
 * a comparison share one form. Comparing then takes the v4 flag first and the leading size() bytes
 * after it.
 */
#include "util/address_block.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace hollowmere {

bool IpAddress::Parse(std::string_view text, IpAddress* ip) {
  std::string s(text);
  *ip = IpAddress();
  if (inet_pton(AF_INET, s.c_str(), ip->bytes) == 1) {
    ip->v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip->bytes) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(ip->bytes, kMapped, 12) == 0) {
    memmove(ip->bytes, ip->bytes + 12, 4);
    memset(ip->bytes + 4, 0, 12);
    ip->v4 = true;
  }
  return true;
}

bool IpAddress::IsLoopback() const {
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 1};
  return v4 ? bytes[0] == 127 : memcmp(bytes, kV6Loopback, 16) == 0;
}

bool IpAddress::operator==(const IpAddress& other) const {
  return v4 == other.v4 && memcmp(bytes, other.bytes, size()) == 0;
}

bool AddressBlock::Parse(std::string_view text, AddressBlock* block) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view bits_text = text.substr(slash + 1);
  // Three digits at most keep atoi within range; the limit of 32 or 128 is checked after it.
  if (!IpAddress::Parse(text.substr(0, slash), &block->network) ||
      bits_text.empty() || bits_text.size() > 3 ||
      bits_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  block->bits = static_cast<size_t>(atoi(std::string(bits_text).c_str()));
  return block->bits <= block->network.size() * 8;
}

AddressBlock AddressBlock::Single(const IpAddress& ip) {
  AddressBlock block;
  block.network = ip;
  block.bits = ip.size() * 8;
  return block;
}

bool AddressBlock::Contains(const IpAddress& ip) const {
  if (network.v4 != ip.v4) return false;
  for (size_t i = 0; i < network.size(); ++i) {
    // `left` is how many bits of byte i the prefix covers; the test keeps the unsigned subtraction
    // from wrapping. For /25, byte 3 has 1 left, and 0xFF00 >> 1 is 0x7F80, whose low byte 0x80 is
    // the mask.
    size_t left = bits > i * 8 ? std::min<size_t>(bits - i * 8, 8) : 0;
    unsigned char mask = static_cast<unsigned char>(0xFF00 >> left);
    if ((network.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

std::string AddressBlock::ToString() const {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(network.v4 ? AF_INET : AF_INET6, network.bytes, text, sizeof text);
  return std::string(text) + "/" + std::to_string(bits);
}

}  // namespace hollowmere
