#pragma once
// Consistent, class-preserving pseudonyms for MAC, IPv4 and IPv6 addresses.

struct pktveil_address_tables {
    // address mapping tables, OUI counters, subnet and prefix tables
};
