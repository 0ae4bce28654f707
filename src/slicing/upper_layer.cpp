// Whether a dissected packet carries a protocol above its transport layer.

#include <string>

#include "platform/engine.h"
#include "platform/field_tree.h"
#include "slicing/slicing.h"

namespace {

bool is_transport_name(std::string_view name) { return name == "tcp" || name == "udp" || name == "sctp"; }

}  // namespace

bool pktveil_packet_has_upper_layer_above_transport(const epan_dissect* edt) {
    if (edt == nullptr) return false;
    static const int protocols_id = pktveil_field_id("frame.protocols");
    if (pktveil_field_id_registered(protocols_id)) {
        bool found = false;
        bool answer = false;
        // Read for every packet: the buffer keeps its capacity from one packet to the next.
        static std::string text;
        pktveil_tree_visit_field_id(edt, protocols_id, [&](const pktveil_field_view& f) {
            if (!pktveil_field_display_text(f, &text)) return true;
            found = true;
            answer = pktveil_protocol_list_has_upper_layer(text);
            return false;
        });
        if (found) return answer;
    }
    // Without the protocol list: the protocol records of the tree in order, outermost first.
    bool transport_seen = false;
    bool answer = false;
    pktveil_tree_visit_all(edt, [&](const pktveil_field_view& f) {
        if (f.type != PKTVEIL_FT_PROTOCOL || f.abbrev == nullptr) return true;
        const std::string_view name = f.abbrev;
        if (transport_seen && pktveil_is_nonpayload_post_transport_protocol(name)) {
            answer = true;
            return false;
        }
        if (is_transport_name(name)) transport_seen = true;
        return true;
    });
    return answer;
}
