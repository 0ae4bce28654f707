#pragma once
// Name field patchers: label-encoded names (DNS, DHCPv6, DNSSL, APN/FQDN) and NetBIOS first-level
// encoded names, rewritten label by label with the original layout kept byte for byte.

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

struct pktveil_rule;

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
