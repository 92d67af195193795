#pragma once
// Team server addresses: the one test of whether an address's host is this
// machine, so that a team key goes over plain http only where it never
// crosses the network.
#include <boost/url/url_view.hpp>

namespace wendro::config {

// Whether the URL's host is "localhost" (in any letter case), an IPv4
// address of 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback_url_host(const boost::urls::url_view& url);

}  // namespace wendro::config
