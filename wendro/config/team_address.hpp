#pragma once
// Team server addresses: the one test of whether an address's host is this
// machine, so that a team key goes over plain http only where it never
// crosses the network.
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace wendro::config {

// Whether the URL's host is "localhost" (in any letter case), an IPv4
// address of 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback_url_host(const boost::urls::url_view& url);

// Why an address that the URL parser refused does not parse, in words a
// person can act on: what is missing or which character is out of place.
// The parser's own message where it says more than one of its bare words
// ("mismatch", "leftover", "need more", "invalid"). `takes_fragment`: the
// parser allowed one `#`.
std::string url_refusal_cause(std::string_view text, std::string_view parser_message, bool takes_fragment);

}  // namespace wendro::config
