#include "rovoze_capability/state/capability_receipt.hpp"

namespace rediru::capability {

using fdn::json::Value;

fdn::json::ParseResult<CapabilityReceipt> deserialize_capability_receipt(std::string_view text,
                                                                         fdn::json::Input input) {
    // Documents the service keeps itself carry no member paths in their error texts.
    return fdn::json::read_record(text, kCapabilityReceipt, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_capability_receipt(fdn::json::Writer& w, const CapabilityReceipt& r) {
    fdn::json::write_record(w, kCapabilityReceipt, r);
}

void write_receipts(fdn::json::Writer& w, const ReceiptMap& receipts) {
    w.begin_object();
    for (const auto& [key, receipt] : receipts) {
        w.key(key);
        serialize_capability_receipt(w, receipt);
    }
    w.end_object();
}

}  // namespace rediru::capability
