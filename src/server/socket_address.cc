/*
 * Copies address bytes unchanged into Asio's types, and turns endpoints into log text by way of
 * ListenAddress.
 */
#include "server/socket_address.h"

#include <algorithm>

#include "server/server_options.h"

namespace hollowmere {

boost::asio::ip::address AsioAddress(const IpAddress& ip) {
  if (ip.v4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy_n(ip.bytes, bytes.size(), bytes.begin());
    return boost::asio::ip::address_v4(bytes);
  }
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy_n(ip.bytes, bytes.size(), bytes.begin());
  return boost::asio::ip::address_v6(bytes);
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  ListenAddress address;
  IpAddress::Parse(endpoint.address().to_string(), &address.ip);
  address.port = endpoint.port();
  return address.ToString();
}

}  // namespace hollowmere
