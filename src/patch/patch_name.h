#pragma once
// Name field patchers: label-encoded names (DNS, DHCPv6, DNSSL, APN/FQDN) and NetBIOS first-level
// encoded names, rewritten label by label with the original layout kept byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

struct pktveil_rule;

// Where a name's bytes were found: in the packet at `span`, or only as a copy of its data source.
struct pktveil_name_bytes {
    std::vector<std::uint8_t> bytes;
    pktveil_range span;
    bool resolved = false;
    bool in_packet = false;
};

// One label of a label-encoded name: its text's offset and length within the name's bytes.
struct pktveil_name_label {
    std::size_t start;
    std::size_t length;
};

// Buffers of the label-name patcher, kept by the packet loop from one field to the next: once grown, a
// name costs no allocation (DNS traffic has several names in nearly every packet).
struct pktveil_label_name_buffers {
    pktveil_name_bytes where;
    std::vector<pktveil_name_label> labels;
    std::string name;
    std::string family;
    std::vector<std::uint8_t> bytes;
};

// Rewrites a name of length-prefixed labels; `terminator_allowed` accepts a zero byte ending the
// name. Compression pointers and malformed labels leave the field unchanged. True when changed.
[[nodiscard]] bool pktveil_patch_label_name_field(pktveil_packet_context& packet,
                                                  const pktveil_field_view& field, const pktveil_rule& rule,
                                                  bool terminator_allowed);

// Rewrites a NetBIOS name (RFC 1001/1002 first-level encoding, 32 or 34 bytes), keeping its blank
// padding and suffix byte. True when changed.
[[nodiscard]] bool pktveil_patch_netbios_name_field(pktveil_packet_context& packet,
                                                    const pktveil_field_view& field,
                                                    const pktveil_rule& rule);
