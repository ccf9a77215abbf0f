// The server's addresses between its own types and Asio's: an address to
// listen on, and an endpoint as the log shows it ("192.0.2.1:4573",
// "[2001:db8::1]:4573").
#ifndef HOLLOWMERE_SOCKET_ADDRESS_H_
#define HOLLOWMERE_SOCKET_ADDRESS_H_

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "util/address_block.h"

namespace hollowmere {

boost::asio::ip::address AsioAddress(const IpAddress& ip);

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace hollowmere

#endif  // HOLLOWMERE_SOCKET_ADDRESS_H_
