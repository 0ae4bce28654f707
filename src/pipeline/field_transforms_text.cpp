#include "app/run_context.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/field_transforms.h"

// Hand-offs to the name and text patchers and the replacement application.

namespace {

// Stands in for a patcher this build does not have yet: the field is reported, never passed silently.
bool patcher_unavailable(pktveil_packet_context& packet, const pktveil_field_view& eff) {
    return pktveil_mark_match_failure(*packet.run, packet.packet_number, &eff, "RULE_TRANSFORM_UNSUPPORTED",
                                      "Matched rule uses an unsupported transform.");
}

}  // namespace

bool pktveil_dispatch_label_name(pktveil_packet_context& packet, const pktveil_field_view& eff, const pktveil_rule&,
                                 bool) {
    return patcher_unavailable(packet, eff);
}

bool pktveil_dispatch_netbios_name(pktveil_packet_context& packet, const pktveil_field_view& eff,
                                   const pktveil_rule&) {
    return patcher_unavailable(packet, eff);
}

bool pktveil_dispatch_text(pktveil_packet_context& packet, const pktveil_field_view& eff, const pktveil_rule&) {
    return patcher_unavailable(packet, eff);
}

bool pktveil_apply_imei_transform(pktveil_packet_context& packet, const pktveil_field_view& eff) {
    return patcher_unavailable(packet, eff);
}

bool pktveil_dispatch_plain_network_name(pktveil_packet_context& packet, const pktveil_field_view& eff) {
    return patcher_unavailable(packet, eff);
}

void pktveil_dispatch_safe_direct_text(pktveil_packet_context&, const pktveil_field_view&, bool* handled) {
    *handled = false;
}

bool pktveil_dispatch_saved_pvni(pktveil_packet_context&, const pktveil_field_view&, bool* handled) {
    *handled = false;
    return true;
}

bool pktveil_dispatch_sdp_owner_address(pktveil_packet_context&, const pktveil_field_view&, bool* handled) {
    *handled = false;
    return true;
}

bool pktveil_patch_same_length_text_in_range(pktveil_packet_context&, const char*, std::string_view,
                                             std::string_view, std::uint32_t, std::uint32_t) {
    return false;
}
