// Choice of the pseudonym family for a field, from its abbreviation, the rule and the transform flags.
#include <cstring>

#include "mapping/text_pseudonym.h"

namespace {

// Transform kinds of the rules document, in their fixed numbering.
enum : int {
    kPseudonymizeBytes = 4,
    kShapeHostname = 8,
    kMaskedText = 9,
    kZeroFill = 10,
    kInferByIdentifier = 11,
    kPseudonymizeImsi = 12,
    kPseudonymizeMsisdn = 13,
    kPseudonymizeImei = 14,
};

// The size test comes first because the subtraction is unsigned: for a text shorter than the
// suffix it would wrap, and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// substr cuts its count to the length of s, so a text shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (s == n) return true;
    }
    return false;
}

// Several flags may be set at once: host name wins over identifier, identifier over zero fill,
// zero fill over a mask. With none set the family is plain text.
const char* by_flags(const pktveil_family_flags& flags) {
    if (flags.hostname) return "hostname";
    if (flags.identifier) return "identifier";
    if (flags.zero) return "zero";
    return flags.mask != 0 ? "masked" : "text";
}

// Tests run from exact names to suffixes and the first match wins. sip.from.host also ends in
// ".host", so its exact test has to stay above the suffix test or it would come out as sip-host.
// Null leaves the choice to the field's transform.
const char* sip_family(std::string_view a) {
    if (a == "sip.r-uri.host") return "sip-r-uri-host";
    if (a == "sip.from.host") return "sip-from-host";
    if (a == "sip.to.host") return "sip-to-host";
    if (a == "sip.contact.host") return "sip-contact-host";
    if (ends_with(a, ".host") || ends_with(a, ".realm") || a == "sip.Via.received" ||
        a == "sip.Via.sent-by.address") {
        return "sip-host";
    }
    if (a == "sip.r-uri.user") return "sip-r-uri-user";
    if (a == "sip.from.user") return "sip-from-user";
    if (a == "sip.to.user") return "sip-to-user";
    if (a == "sip.contact.user") return "sip-contact-user";
    if (ends_with(a, ".user") || a == "sip.auth.username") return "sip-user";
    if (ends_with(a, ".display.info")) return "sip-display";
    // Takes the sip.auth fields still left: sip.auth.realm has gone to sip-host by its suffix,
    // sip.auth.username to sip-user.
    if (starts_with(a, "sip.auth.")) return "sip-auth";
    if (a == "sip.icid_value") return "sip-icid";
    if (one_of(a, {"sip.Accept-Contact", "sip.Diversion", "sip.P-Called-Party-ID",
                   "sip.P-Access-Network-Info"})) {
        return "sip-uriish";
    }
    return nullptr;
}

const char* diameter_family(std::string_view a, const pktveil_family_flags& flags) {
    if (one_of(a, {"diameter.Visited-PLMN-Id", "diameter.3GPP-IMSI-MCC-MNC"})) return "plmn";
    if (one_of(a, {"diameter.AF-Charging-Identifier", "diameter.IMS-Charging-Identifier"})) return "sip-icid";
    if (one_of(a, {"diameter.Full-Network-Name", "diameter.Short-Network-Name"})) return "network-name";
    if (one_of(a, {"diameter.Called-Party-Address", "diameter.Requested-Party-Address",
                   "diameter.Calling-Party-Address"})) {
        return "sip-uriish";
    }
    if (a == "diameter.user_equipment_info.imeisv") return "imei";
    if (a == "diameter.Session-Id") return "diameter-session-id";
    if (one_of(a, {"diameter.User-Session-ID", "diameter.Public-Identity", "diameter.User-Name"})) {
        return flags.identifier ? "diameter-identifier" : "diameter-identity";
    }
    if (a == "diameter.Service-Context-Id") return "diameter-service-context";
    if (one_of(a, {"diameter.Service-Selection", "diameter.APN-OI-Replacement"})) return "dnn";
    // The two suffixes catch names not listed, so diameter.Origin-Host and diameter.Origin-Realm
    // join Route-Record here.
    if (one_of(a, {"diameter.Route-Record", "diameter.Called-Station-Id", "diameter.Originating-IOI",
                   "diameter.Terminating-IOI", "diameter.Server-Name"}) ||
        ends_with(a, "-Host") || ends_with(a, "-Realm")) {
        return "diameter-host";
    }
    return nullptr;
}

const char* by_transform(int transform, const pktveil_family_flags& flags) {
    switch (transform) {
        case kPseudonymizeBytes:
            return "identifier-bytes";
        case kMaskedText:
            return "masked";
        case kZeroFill:
            return "zero";
        case kPseudonymizeImsi:
            return "imsi";
        case kPseudonymizeMsisdn:
            return "msisdn";
        case kPseudonymizeImei:
            return "imei";
        case kShapeHostname:
            return "hostname";
        case kInferByIdentifier:
            // Only the host name and identifier flags count for this kind; with just a zero or
            // mask flag set the answer is still text, unlike in by_flags.
            return flags.hostname ? "hostname" : flags.identifier ? "identifier" : "text";
        default:
            return by_flags(flags);
    }
}

}  // namespace

std::string pktveil_select_text_family_for(const char* abbrev, std::uint32_t field_length,
                                           std::string_view identity_group, int transform,
                                           const pktveil_family_flags& flags) {
    std::string out;
    pktveil_select_text_family_into(&out, abbrev, field_length, identity_group, transform, flags);
    return out;
}

void pktveil_select_text_family_into(std::string* out, const char* abbrev, std::uint32_t field_length,
                                     std::string_view identity_group, int transform,
                                     const pktveil_family_flags& flags) {
    // The group name is the whole family, with no abbreviation behind it, so fields given the same
    // group look their values up under the same keys.
    if (!identity_group.empty()) {
        out->assign(identity_group);
        return;
    }
    if (abbrev == nullptr || abbrev[0] == '\0') {
        out->assign(by_flags(flags));
        return;
    }
    const std::string_view a(abbrev);
    if (one_of(a,
               {"kerberos.realm", "kerberos.SNameString", "kerberos.CNameString", "kerberos.info2_salt"})) {
        // Also left without the abbreviation: a name met in one of these four fields is found
        // again under the same key in the others.
        out->assign("kerberos-identity");
        return;
    }
    const char* family = nullptr;
    if (a == "diameter.Subscription-Id-Data") {
        // Length alone tells the kind of value: 13 gives msisdn, 15 gives imsi, while 12 or 14
        // falls to identifier.
        family = field_length == 13 ? "msisdn" : field_length > 14 ? "imsi" : "identifier";
    } else if (starts_with(a, "sip.")) {
        family = sip_family(a);
    }
    if (family == nullptr) {
        if (a == "sdp.owner.address")
            family = "sdp-address";
        else if (a == "sdp.phone")
            family = "sdp-phone";
        else if (one_of(a, {"gtpv2.apn", "gtp.apn", "gsm_a.gm.sm.apn", "nas_5gs.cmn.dnn", "gsup.apn"}))
            family = "dnn";   // one access point name, one pseudonym, in GTP, NAS, GSUP and Diameter
        else if (starts_with(a, "diameter."))
            family = diameter_family(a, flags);
    }
    // Reached by fields that no name test claimed, among them "sip." and "diameter." names their
    // own functions returned null for. by_transform has a default, so family is never null below.
    if (family == nullptr) family = by_transform(transform, flags);
    // The colon separates the shared base from the field: "dnn:gtp.apn" and "dnn:gtpv2.apn" are
    // two families with the base dnn.
    out->assign(family).push_back(':');
    out->append(a);
}
